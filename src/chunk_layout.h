// How a file is cut for the threaded stage: the threads it takes, the chunks of windows and their
// size, the options of a chunk walk, and the block of one read or write, which the reading and
// the writing phases both take from here. Tested by chunk_layout_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "label_pass.h"
#include "label_walk.h"

namespace tagsift::internal {

// Below this many bytes a thread, a file is read by fewer threads.
inline constexpr std::uint64_t min_bytes_per_thread = std::uint64_t{4} << 20;
// Reads and writes of several threads: 1 MiB, as one thread's, since threads that read a file
// in smaller pieces cost the kernel more for each byte once the page cache must make room. Each
// thread's read buffer serves its walks and its screens: a typical listing of 256 MiB on 15
// threads peaks at 62 MiB (44 with reads of 128 KiB and a buffer for each).
inline constexpr std::size_t threaded_block = std::size_t{1} << 20;
// Largest chunk: a chunk's labels are numbered in 24 bits beside their 40-bit keys.
inline constexpr std::uint64_t max_chunk = std::uint64_t{64} << 20;
// The chunks of one thread: a few MiB, so that a chunk's table of waiting labels stays small
// (measured: as fast as 32 MiB, a quarter less memory on labels that never recur).
inline constexpr std::uint64_t lone_chunk = std::uint64_t{4} << 20;
// The chunks of several threads: about this size, a whole number of them a thread. Small enough
// that a thread's table stays small, large enough that few labels wait at the ends.
inline constexpr std::uint64_t typical_chunk = std::uint64_t{1} << 20;
// Labels that may wait at once in one walk when the options leave it to the pass.
inline constexpr std::size_t default_max_pending = std::size_t{1} << 20;

// The offset past the last window of a file of `length` bytes (0 when it has none).
std::uint64_t window_end(std::uint64_t length);

// The threads a pass on `length` bytes takes: the options' count, or one for every few MiB of
// the file, up to the CPUs the process may use.
unsigned threads_for(const pass_options& options, std::uint64_t length);

// Bytes of windows one read (or bytes of file one write) takes, on `threads` threads.
std::size_t io_block(const pass_options& options, unsigned threads);

// The options of the one walk over a whole file.
walk_options walk_options_of(const pass_options& options);

// The most labelled lines that can start among `windows` window offsets: each takes at least
// six bytes.
std::size_t most_labels(std::uint64_t windows);

struct chunk_layout {
  unsigned threads = 1;
  std::uint64_t windows = 0;       // the offset past the file's last window
  std::uint64_t chunk = 1;         // windows of each chunk; the last may hold fewer
  std::size_t chunks = 0;          // at least one
  std::size_t labels_a_chunk = 0;  // the most labelled lines that can start in a chunk
  walk_options walk;               // of a chunk walk: block, table bound and filter size

  std::uint64_t begin(std::size_t c) const { return c * chunk; }
  std::uint64_t end(std::size_t c) const { return c + 1 == chunks ? windows : (c + 1) * chunk; }
};

// The chunks of a file of `length` bytes (at least a label's width) on `threads` threads: the
// options' chunk size, or on several threads a whole number of chunks a thread of about
// typical_chunk windows each, on one thread chunks of lone_chunk; never more than max_chunk.
chunk_layout lay_out_chunks(const pass_options& options, unsigned threads, std::uint64_t length);

}  // namespace tagsift::internal
