// The readings of a file and the cost model that orders them.
#include "reading_plan.h"

#include <algorithm>

#include "sizes.h"
#include "union_region.h"

namespace tagsift::internal {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// The chunk walks' filters are smaller than that of one walk, to keep each thread's memory small.
constexpr unsigned threaded_filter_word_bits = 13;
// Chunks a wave, a thread: more take fewer merges, but the union's region makes room for every
// label a wave brings, most of which a typical listing holds already. Measured on 15 CPUs, two
// chunks a thread keep a typical listing of 256 MiB at 46 MiB (eight: 106 MiB) and as fast; one
// thread's larger chunks are merged eight at a time, a fifth faster on labels that never recur.
// Where memory is short, one thread merges two at a time: its lists then leave the union room
// for fewer rounds.
constexpr unsigned chunks_a_thread_in_wave = 2;
constexpr unsigned chunks_in_lone_wave = 8;
constexpr unsigned chunks_in_short_lone_wave = 2;

// The budget of a reading on the chunks when the options leave it: this share of the memory the
// process may use.
constexpr std::uint64_t memory_share = 8;

walk_options one_walk_options(const pass_options& options) {
  walk_options w;
  w.block_size = io_block(options, 1);
  w.max_pending = options.max_pending != 0 ? options.max_pending : default_max_pending;
  w.vector_code = options.vector_code;
  w.progress = options.progress;
  return w;
}

walk_options chunk_walk_options(const pass_options& options, const chunk_layout& layout) {
  walk_options w = one_walk_options(options);
  w.block_size = io_block(options, layout.threads);
  if (layout.threads > 1) w.filter_word_bits = threaded_filter_word_bits;
  // Left to the pass, a chunk's table may hold every label of the chunk: a chunk is then walked
  // once.
  if (options.max_pending == 0)
    w.max_pending = std::max(default_max_pending, layout.labels_a_chunk);
  return w;
}

// The budget of a reading on the chunks: the options', or a share of the memory.
std::uint64_t budget_of(const pass_options& options) {
  if (options.round_bytes != 0) return options.round_bytes;
  const std::uint64_t memory = options.machine.memory;
  return memory != 0 ? memory / memory_share : ~std::uint64_t{0};
}

std::string count_text(std::uint64_t n) {
  if (n >= mib && n % mib == 0) return std::to_string(n / mib) + " MiB";
  return std::to_string(n);
}

// The reading on the chunks, on `threads` threads and a wave of `wave` chunks.
reading on_chunks(std::uint64_t length, const pass_options& options, unsigned threads,
                  std::size_t wave, const std::string& why) {
  reading r;
  r.way = reading_way::chunks;
  r.threads = threads;
  r.layout = lay_out_chunks(options, threads, length);
  r.walk = chunk_walk_options(options, r.layout);
  r.wave_chunks = wave;
  r.write_block = io_block(options, threads);
  r.byte_budget = budget_of(options);
  r.label_budget = options.round_labels ? options.round_labels : ~std::uint64_t{0};
  r.partition_bound = options.partition_labels ? options.partition_labels : most_partition_keys;
  r.why = why + ": " + std::to_string(threads) + " threads, a budget of " +
          count_text(r.byte_budget) + " bytes";
  return r;
}

reading one_walk(std::uint64_t length, const pass_options& options, bool or_full,
                 const std::string& why) {
  reading r;
  r.way = or_full ? reading_way::one_walk_or_full : reading_way::one_walk;
  r.walk = one_walk_options(options);
  r.walk.full_ends_walk = or_full;
  r.layout.windows = window_end(length);
  r.write_block = io_block(options, 1);
  r.why = why;
  return r;
}

}  // namespace

std::vector<reading> readings_for(std::uint64_t length, const pass_options& options) {
  std::vector<reading> out;
  unsigned threads = options.threads;
  if (threads == 0) {
    threads = static_cast<unsigned>(std::clamp<std::uint64_t>(length / min_bytes_per_thread, 1,
                                                              std::max(options.machine.cpus, 1u)));
  }
  // On one thread the one walk is the faster, as long as its table holds every waiting label;
  // a file with more (in the table's bound) is then done in chunks, in linear time, rather than
  // in further walks, each of which would read the rest of the file again.
  const bool may_chunk = options.threads == 0 && length >= min_bytes_per_thread;
  // Every thread holds buffers of its own: where memory is short for them, fewer threads may
  // still do, down to one.
  for (unsigned t = threads;; t /= 2) {
    const bool chunks = (t > 1 || options.chunk_size != 0) && length >= label_width;
    const std::string why = t == threads ? "the threads the file calls for" : "fewer threads";
    if (chunks) {
      out.push_back(on_chunks(length, options, t,
                              t == 1 ? chunks_in_lone_wave : chunks_a_thread_in_wave * t, why));
    } else {
      out.push_back(one_walk(length, options, may_chunk, why + ": the one walk"));
    }
    if (t <= 1) break;
  }
  if (out.back().way == reading_way::one_walk_or_full) {
    out.push_back(on_chunks(length, options, 1, chunks_in_lone_wave, "the table filled"));
    out.push_back(one_walk(length, options, false, "the last: the one walk, memory bounded"));
  }
  return out;
}

}  // namespace tagsift::internal
