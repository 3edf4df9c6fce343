// The chunk layout of the threaded stage, and the sizes the two phases share.
#include "chunk_layout.h"

#include <algorithm>

#include "machine_limits.h"

namespace tagsift::internal {
namespace {

// The chunk walks' filters are smaller than that of one walk, to keep each thread's memory small.
constexpr unsigned threaded_filter_word_bits = 13;

}  // namespace

std::uint64_t window_end(std::uint64_t length) {
  return length < label_width ? 0 : length - (label_width - 1) + 1;
}

unsigned threads_for(const pass_options& options, std::uint64_t length) {
  if (options.threads != 0) return options.threads;
  const std::uint64_t by_size = length / min_bytes_per_thread;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(by_size, 1, usable_cpus()));
}

std::size_t io_block(const pass_options& options, unsigned threads) {
  return std::clamp(options.block_size, min_block, threads > 1 ? threaded_block : max_block);
}

walk_options walk_options_of(const pass_options& options) {
  walk_options w;
  w.block_size = io_block(options, 1);
  w.max_pending = options.max_pending != 0 ? options.max_pending : default_max_pending;
  w.vector_code = options.vector_code;
  w.progress = options.progress;
  return w;
}

std::size_t most_labels(std::uint64_t windows) {
  return static_cast<std::size_t>(windows / (label_width + 1) + 2);
}

chunk_layout lay_out_chunks(const pass_options& options, unsigned threads, std::uint64_t length) {
  chunk_layout l;
  l.threads = std::max(threads, 1u);
  l.windows = window_end(length);
  std::uint64_t chunk = options.chunk_size;
  if (chunk == 0 && l.threads == 1) chunk = lone_chunk;
  if (chunk == 0) {
    const std::uint64_t per_thread =
        (l.windows + l.threads * typical_chunk - 1) / (l.threads * typical_chunk);
    const std::uint64_t chunks = std::max<std::uint64_t>(per_thread, 1) * l.threads;
    chunk = (l.windows + chunks - 1) / chunks;
  }
  l.chunk = std::clamp<std::uint64_t>(chunk, 1, max_chunk);
  l.chunks =
      static_cast<std::size_t>(std::max<std::uint64_t>((l.windows + l.chunk - 1) / l.chunk, 1));
  l.labels_a_chunk = most_labels(l.chunk);

  l.walk = walk_options_of(options);
  l.walk.block_size = io_block(options, l.threads);
  if (l.threads > 1) l.walk.filter_word_bits = threaded_filter_word_bits;
  // Left to the pass, a chunk's table may hold every label of the chunk: a chunk is then walked
  // once.
  if (options.max_pending == 0) {
    l.walk.max_pending = std::max(default_max_pending, l.labels_a_chunk);
  }
  return l;
}

}  // namespace tagsift::internal
