// The sizes that every phase of the pass shares: the windows of a file, the most labels a range
// of them holds, the blocks of a read or a write, and the bounds of the threaded stage's chunks.
// Includes nothing of the phases, so that any of them may take it. Tested by chunk_layout_test.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "file_io.h"
#include "label_bytes.h"

namespace tagsift::internal {

// Below this many bytes a thread, a file is read by fewer threads.
inline constexpr std::uint64_t min_bytes_per_thread = std::uint64_t{4} << 20;
// Reads and writes of several threads: smaller than one thread's, as each thread's walker and
// screen hold several arrays the size of a block; larger reads took more memory a thread and
// were no faster (doc/design.md).
inline constexpr std::size_t threaded_block = std::size_t{128} << 10;
// Largest chunk: a chunk's labels are numbered in 24 bits beside their 40-bit keys.
inline constexpr std::uint64_t max_chunk = std::uint64_t{64} << 20;
// The chunks of one thread: a few MiB, so that a chunk's table of waiting labels stays small
// (as fast as larger ones: doc/design.md).
inline constexpr std::uint64_t lone_chunk = std::uint64_t{4} << 20;
// The chunks of several threads: about this size, a whole number of them a thread. Small enough
// that a thread's table stays small, large enough that few labels wait at the ends.
inline constexpr std::uint64_t typical_chunk = std::uint64_t{1} << 20;
// Labels that may wait at once in one walk when the options leave it to the pass.
inline constexpr std::size_t default_max_pending = std::size_t{1} << 20;

// The offset past the last window of a file of `length` bytes (0 when it has none).
constexpr std::uint64_t window_end(std::uint64_t length) {
  return length < label_width ? 0 : length - (label_width - 1) + 1;
}

// The most labelled lines that can start among `windows` window offsets: each takes at least
// six bytes.
constexpr std::size_t most_labels(std::uint64_t windows) {
  return static_cast<std::size_t>(windows / (label_width + 1) + 2);
}

// The most labelled lines that can start among the window offsets [begin, end) of a file whose
// holes are `holes` (in file order, none overlapping; null: none), for the bits of a range's
// lines, so that a sparse file's take what its data holds rather than its length. A bound, not a
// guess: a labelled line holds no line feed in its first five bytes, so the next line starts six
// bytes or more after it, and a stretch of d data bytes starts at most floor(d / 6) + 1 of them.
// A hole holds no line feed, so a line starts in it only at its first byte, after a line feed
// that ends the stretch before it; the labelled lines of that stretch then start in its first
// d - 6 bytes, at most floor(d / 6) with the hole's. With k holes crossing the range, its data
// lies in at most k + 1 stretches (k when one starts the range, whose line, if any, is the one
// more), and the floors sum to at most the floor of all the data's share. Never more than
// most_labels of the range, which holds too, and is the less where many small holes cross it.
inline std::uint64_t most_labels_in(const std::vector<byte_range>* holes, std::uint64_t begin,
                                    std::uint64_t end) {
  std::uint64_t data = end - begin, crossing = 0;
  if (holes) {
    auto h =
        std::upper_bound(holes->begin(), holes->end(), begin,
                         [](std::uint64_t at, const byte_range& hole) { return at < hole.end; });
    for (; h != holes->end() && h->begin < end; ++h) {
      data -= std::min(h->end, end) - std::max(h->begin, begin);
      ++crossing;
    }
  }
  return std::min<std::uint64_t>(data / (label_width + 1) + crossing + 1, most_labels(end - begin));
}

// Bytes of windows one read (or bytes of file one write) takes, on `threads` threads: the
// options' block, within [min_block, max_block], and no more than threaded_block on several.
constexpr std::size_t io_block(const pass_options& options, unsigned threads) {
  return std::clamp(options.block_size, min_block, threads > 1 ? threaded_block : max_block);
}

}  // namespace tagsift::internal
