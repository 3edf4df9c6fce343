// The stages, filters and chunk screen of a round's union.
#include "union_screen.h"

#include <algorithm>
#include <cstring>

#include "walker.h"
#include "window_screen.h"

namespace tagsift::internal {
namespace {

// Marks in skip the labelled line starts of the block's len windows, whose first is s, as the
// walk tells them, and carries *at_line_start to the next block. Such a line's label waits at the
// end of its chunk, or a later window of the chunk repeats it; either way, the window itself stars
// no line of an earlier chunk that a later window of the label in the chunk, or the union's own
// line for it, does not.
template <bool vector>
void mark_labelled_starts(const unsigned char* buf, std::uint64_t s, std::size_t len,
                          bool* at_line_start, std::uint64_t length, std::uint64_t* skip) {
  std::memset(skip, 0, (len / 64 + 1) * sizeof(std::uint64_t));
  each_line_start_of_block<vector>(buf, len, at_line_start, [&](std::size_t i) {
    if (has_label_field(buf + i, s + i, length)) skip[i >> 6] |= std::uint64_t{1} << (i & 63);
    return true;
  });
}

template <bool zeros>
void screen_block(const unsigned char* buf, std::uint64_t s, std::size_t len, std::size_t chunk,
                  bool* at_line_start, std::uint64_t length, const waiting_union& lines,
                  const filter_view& view, std::vector<plan_part>& parts, screen_scratch& scratch,
                  bool vector_code, bool vector_screen) {
  std::uint64_t* const skip = scratch.skip.get();
  bool marked = false;
#ifdef TAGSIFT_AVX2
  // In a block of no zero byte whose windows all lie within the file, a window at any line start
  // may be passed over: at a labelled one as above, and at any other, its five bytes hold a line
  // feed, so its key does too, and it names no label. Its line starts are then found 64 bytes at
  // a time, with no look at the lines' fields.
  if (!zeros && vector_screen && s + len + (label_width - 1) <= length) {
    line_start_bits_avx2(buf, len, at_line_start, skip);
    marked = true;
  }
#endif
  if (!marked && vector_code) {
    mark_labelled_starts<true>(buf, s, len, at_line_start, length, skip);
  } else if (!marked) {
    mark_labelled_starts<false>(buf, s, len, at_line_start, length, skip);
  }
  const std::uint32_t* cand = scratch.candidates.get();
  const std::size_t count = screen_windows<zeros>(buf, len, view, scratch.no_starts.get(),
                                                  scratch.candidates.get(), vector_screen, skip);
  for (std::size_t c = 0; c < count; ++c) {
    if (c + prefetch_ahead < count) {
      lines.prefetch(key_at<zeros>(buf + (cand[c + prefetch_ahead] & offset_bits)));
    }
    std::uint64_t ref;
    if (lines.stars(key_at<zeros>(buf + (cand[c] & offset_bits)), chunk, &ref)) {
      parts[chunk_of(ref)].starred.set_shared(ordinal_of(ref));
    }
  }
}

}  // namespace

bool screen_stages::init(memory_source& memory, const std::uint64_t* lines, std::size_t chunks) {
  chunks_ = chunks;
  before_ = mem_array<std::uint64_t>(memory, chunks + 1);
  if (!before_) return false;
  for (std::size_t c = 0; c < chunks; ++c) before_[c + 1] = before_[c] + lines[c];
  stages_ = static_cast<unsigned>(std::min<std::size_t>(most_stages, chunks));
  std::uint64_t staged = 0;
  for (unsigned s = 0; s < stages_; ++s) staged += labels(s);
  if (staged > most_copies * before_[chunks]) stages_ = 1;
  return true;
}

bool stage_filters::init(memory_source& memory, const screen_stages& stages) {
  for (unsigned s = 0; s < stages.count(); ++s) {
    if (stages.labels(s) != 0 && !filters_[s].init(memory, stages.labels(s))) return false;
  }
  return true;
}

void stage_filters::add(const waiting_union& lines, const screen_stages& stages, unsigned slice) {
  lines.for_each(slice, [&](label_key key, std::uint64_t ref) {
    const unsigned first = stages.first_holding(chunk_of(ref));
    for (unsigned s = first; s < stages.count(); ++s) filters_[s].add_in_slice(key);
  });
}

filter_view unfiltered_view(const position_sets& sets) {
  // Two words of every bit: any hash's word, its top bit, holds the key's bits.
  static constexpr std::uint32_t every_bit[2] = {~0u, ~0u};
  return {every_bit, 1, sets};
}

bool filters_pay(std::uint64_t passing, std::uint64_t sampled, std::uint64_t screened,
                 std::uint64_t lines) {
  // In floating point, as the product of the counts may pass 2^64; the same counts give the
  // same answer on every run.
  return static_cast<double>(passing) * static_cast<double>(screened) >=
         static_cast<double>(lines) * static_cast<double>(sampled);
}

bool screen_scratch::init(memory_source& memory, std::size_t block, unsigned char* read_buf) {
  buf = read_buf;
  candidates = mem_array<std::uint32_t>(memory, block + 8);
  no_starts = mem_array<std::uint64_t>(memory, block / 64 + 2);
  skip = mem_array<std::uint64_t>(memory, block / 64 + 2);
  return buf && candidates && no_starts && skip;
}

io_status chunk_screen::count_passing(std::size_t c, std::uint64_t from, std::uint64_t windows,
                                      const position_sets& sets,
                                      const std::vector<plan_part>& parts, screen_scratch& scratch,
                                      std::uint64_t* passing) const {
  const plan_part& part = parts[c];
  const std::size_t len = static_cast<std::size_t>(windows);
  unsigned char* const buf = scratch.buf;
  bool zeros = false;
  if (io_status st = read_windows(file, from, from + len, length, buf, &zeros)) return st;
  // A sample that starts past the chunk's start starts at a hole's end, after a zero byte.
  bool at_line_start = from == part.begin && part.begins_line;
  std::uint64_t* const skip = scratch.skip.get();
  if (vector_code) {
    mark_labelled_starts<true>(buf, from, len, &at_line_start, length, skip);
  } else {
    mark_labelled_starts<false>(buf, from, len, &at_line_start, length, skip);
  }
  const filter_view view = unfiltered_view(sets);
  *passing = zeros ? screen_windows<true>(buf, len, view, scratch.no_starts.get(),
                                          scratch.candidates.get(), vector_screen, skip)
                   : screen_windows<false>(buf, len, view, scratch.no_starts.get(),
                                           scratch.candidates.get(), vector_screen, skip);
  return 0;
}

io_status chunk_screen::run(std::size_t c, const waiting_union& lines, const filter_view& view,
                            std::vector<plan_part>& parts, screen_scratch& scratch) const {
  const plan_part& part = parts[c];
  bool at_line_start = part.begins_line;
  return read_blocks(file, part.begin, part.end, length, block, scratch.buf, stop, holes,
                     &at_line_start,
                     [&](std::uint64_t s, std::size_t len, bool zeros, std::uint64_t next) {
                       const unsigned char* buf = scratch.buf;
                       if (zeros) {
                         screen_block<true>(buf, s, len, c, &at_line_start, length, lines, view,
                                            parts, scratch, vector_code, vector_screen);
                       } else {
                         screen_block<false>(buf, s, len, c, &at_line_start, length, lines, view,
                                             parts, scratch, vector_code, vector_screen);
                       }
                       if (progress) progress->done(next - s);
                       return true;
                     });
}

}  // namespace tagsift::internal
