// The screen of a round: its stages, the sample that decides the filters, and the screen of the
// chunks on every thread.
#include "round_screen.h"

#include <algorithm>

namespace tagsift::internal {
namespace {

// The sample that decides whether the screen's filters pay: a block of up to sample_windows
// windows at the start of each of up to sample_chunks chunks, spread over the file. 1 MiB read in
// all, a small part of the screen's reads of any file that has that many chunks, and enough
// windows that the share passing is not left to a few lines.
constexpr std::size_t sample_chunks = 64;
constexpr std::uint64_t sample_windows = std::uint64_t{1} << 14;

// Task i of a pass over every chunk: the (i / threads)th chunk of run i % threads, or past
// the chunks where that run is shorter. The threads take their tasks in turn, so that at any
// time they read chunks of runs far apart, and none waits on another's late start.
std::size_t chunk_of_task(const chunk_layout& layout, unsigned threads, std::size_t i) {
  const std::size_t r = i % threads, c = layout.run_begin(r, threads) + i / threads;
  return c < layout.run_begin(r + 1, threads) ? c : layout.chunks;
}
std::size_t tasks_over_chunks(const chunk_layout& layout, unsigned threads) {
  return threads * ((layout.chunks + threads - 1) / threads);
}

// Whether every window of chunk c lies inside a hole.
bool inside_hole(const round_screen& s, std::size_t c) {
  return hole_end_at(s.holes, s.layout.begin(c)) >= s.layout.end(c);
}

// Sets *filtered to whether the filters pay, from the windows that pass the byte sets in a
// block at the start of each of up to sample_chunks chunks spread over `read` (which hold
// `screened` windows), against the `held` lines of the union. A block starts past a hole at the
// chunk's start and ends at the next hole, so that the sample reads no hole's inside.
io_status sample(const round_screen& s, waiting_union& lines, const chunk_screen& screen,
                 const std::vector<std::size_t>& read, std::uint64_t screened, std::uint64_t held,
                 bool* filtered) {
  const std::size_t samples = std::min(read.size(), sample_chunks);
  if (samples == 0) {  // nothing to screen
    *filtered = false;
    return 0;
  }
  std::vector<std::uint64_t> from(samples), windows(samples), passing(samples);
  for (std::size_t k = 0; k < samples; ++k) {
    const std::size_t c = read[k * read.size() / samples];
    from[k] = hole_end_at(s.holes, s.layout.begin(c));  // short of the chunk's end: not inside
    const auto next_hole =
        std::upper_bound(s.holes.begin(), s.holes.end(), from[k],
                         [](std::uint64_t at, const byte_range& hole) { return at < hole.begin; });
    const std::uint64_t end =
        next_hole == s.holes.end() ? s.layout.end(c) : std::min(s.layout.end(c), next_hole->begin);
    windows[k] = std::min<std::uint64_t>({sample_windows, s.io_block, end - from[k]});
  }
  // The sample sets no bits: the last merge's stars are set beside it.
  lines.run_setting_stars(
      s.pool, s.plan->parts, samples, false, [&](std::size_t k, unsigned worker) {
        if (s.failure.get() || windows[k] == 0) return;
        const std::size_t c = read[k * read.size() / samples];
        s.failure.set(screen.count_passing(c, from[k], windows[k], lines.key_bytes_before(c),
                                           s.plan->parts, *s.scratch[worker], &passing[k]));
      });
  if (io_status st = s.failure.get()) return st;
  std::uint64_t sampled = 0, passed = 0;
  for (std::size_t k = 0; k < samples; ++k) {
    sampled += windows[k];
    passed += passing[k];
  }
  *filtered = filters_pay(passed, sampled, screened, held);
  return 0;
}

}  // namespace

io_status screen_round(const round_screen& s, waiting_union& lines) {
  const chunk_layout& layout = s.layout;
  const std::uint64_t held = lines.size();
  // Where nothing sets them beside a phase of the screen, the last merge's stars are set first,
  // before the screen sets any, and their room given back before the filters are taken.
  auto set_stars_now = [&] {
    lines.run_setting_stars(s.pool, s.plan->parts, 0, false, [](std::size_t, unsigned) {});
  };
  if (held == 0) {
    set_stars_now();  // a union of no lines kept none
    if (s.options.progress) s.options.progress->done(layout.windows);
    return 0;
  }
  lines.add_up_lines();
  screen_stages stages;
  if (!stages.init(s.memory, lines.lines_per_chunk(), layout.chunks)) return ENOMEM;
  const chunk_screen screen{.file = s.file,
                            .length = s.plan->length,
                            .block = s.block,
                            .vector_code = s.options.vector_code,
                            .vector_screen = s.vector_screen,
                            .stop = &s.failure,
                            .progress = s.options.progress,
                            .holes = &s.holes};
  std::vector<std::size_t> read;  // the chunks to read, in file order
  std::uint64_t screened = 0;     // and their windows
  for (std::size_t c = 0; c < layout.chunks; ++c) {
    if (stages.screens(c) && !inside_hole(s, c)) {
      read.push_back(c);
      screened += layout.end(c) - layout.begin(c);
    }
  }
  bool filtered = s.options.union_filters == screen_filters::built;
  if (s.options.union_filters == screen_filters::by_sample) {
    if (io_status st = sample(s, lines, screen, read, screened, held, &filtered)) return st;
  }
  set_stars_now();
  auto filters = std::make_unique<stage_filters>();
  if (filtered) {
    ++s.plan->filtered_rounds;
    if (!filters->init(s.memory, stages)) return ENOMEM;
    s.pool.run(slices, [&](std::size_t slice, unsigned) {
      filters->add(lines, stages, static_cast<unsigned>(slice));
    });
  }
  const unsigned threads = s.pool.size();
  s.pool.run(tasks_over_chunks(layout, threads), [&](std::size_t i, unsigned worker) {
    const std::size_t c = chunk_of_task(layout, threads, i);
    if (c == layout.chunks || s.failure.get()) return;
    if (!stages.screens(c)) {
      if (s.options.progress) s.options.progress->done(layout.end(c) - layout.begin(c));
      return;
    }
    const position_sets& sets = lines.key_bytes_before(c);
    const filter_view view =
        filtered ? filters->view(stages.stage_of(c), sets) : unfiltered_view(sets);
    s.failure.set(screen.run(c, lines, view, s.plan->parts, *s.scratch[worker]));
  });
  return s.failure.get();
}

}  // namespace tagsift::internal
