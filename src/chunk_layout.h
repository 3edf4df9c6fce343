// How a file is cut for the threaded stage: the chunks of windows and their size on a number of
// threads. Tested by chunk_layout_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sizes.h"

namespace tagsift::internal {

struct chunk_layout {
  unsigned threads = 1;
  std::uint64_t windows = 0;       // the offset past the file's last window
  std::uint64_t chunk = 1;         // windows of each chunk; the last may hold fewer
  std::size_t chunks = 0;          // at least one
  std::size_t labels_a_chunk = 0;  // the most labelled lines that can start in a chunk

  std::uint64_t begin(std::size_t c) const { return c * chunk; }
  std::uint64_t end(std::size_t c) const { return c + 1 == chunks ? windows : (c + 1) * chunk; }
  // The chunks cut in `runs` runs side by side, one a thread: run r is [run_begin(r, runs),
  // run_begin(r + 1, runs)).
  std::size_t run_begin(std::size_t r, unsigned runs) const { return chunks * r / runs; }
};

// The chunks of a file of `length` bytes (at least a label's width) on `threads` threads: the
// options' chunk size, or on several threads a whole number of chunks a thread of about
// typical_chunk windows each, on one thread chunks of lone_chunk; never more than max_chunk.
chunk_layout lay_out_chunks(const pass_options& options, unsigned threads, std::uint64_t length);

}  // namespace tagsift::internal
