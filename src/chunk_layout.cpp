// The chunk layout of the threaded stage.
#include "chunk_layout.h"

#include <algorithm>

namespace tagsift::internal {

// Settles the chunk size first, then derives the chunk count and the label bound from the clamped
// size, so that they agree.
chunk_layout lay_out_chunks(const pass_options& options, unsigned threads, std::uint64_t length) {
  chunk_layout l;
  l.threads = std::max(threads, 1u);
  l.windows = window_end(length);
  std::uint64_t chunk = options.chunk_size;
  if (chunk == 0 && l.threads == 1) chunk = lone_chunk;
  if (chunk == 0) {
    // Rounded up: 10 MiB of windows on 4 threads give 3 chunks a thread, 12 in all, of 873814
    // windows.
    const std::uint64_t per_thread =
        (l.windows + l.threads * typical_chunk - 1) / (l.threads * typical_chunk);
    const std::uint64_t chunks = std::max<std::uint64_t>(per_thread, 1) * l.threads;
    chunk = (l.windows + chunks - 1) / chunks;
  }
  // With no windows the size above can be 0, which would divide by zero below.
  l.chunk = std::clamp<std::uint64_t>(chunk, 1, max_chunk);
  l.chunks =
      static_cast<std::size_t>(std::max<std::uint64_t>((l.windows + l.chunk - 1) / l.chunk, 1));
  l.labels_a_chunk = most_labels(l.chunk);
  return l;
}

}  // namespace tagsift::internal
