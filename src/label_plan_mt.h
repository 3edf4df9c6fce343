// The threaded stage of the reading phase, and what it shares with the one-walk path.
// Tested by label_plan_mt_test.cpp, label_pass_test.cpp and the fuzz target.
#pragma once

#include <cstdint>

#include "file_io.h"
#include "label_pass.h"
#include "label_walk.h"

namespace tagsift::internal {

// Below this many bytes a thread, a file is read by fewer threads.
inline constexpr std::uint64_t min_bytes_per_thread = std::uint64_t{4} << 20;
// Reads and writes of the threads are smaller than those of one thread, to keep each thread's
// buffers small.
inline constexpr std::size_t threaded_block = std::size_t{128} << 10;
// Largest chunk: a chunk's labels are numbered in 24 bits beside their 40-bit keys.
inline constexpr std::uint64_t max_chunk = std::uint64_t{64} << 20;

// The offset past the last window of a file of `length` bytes.
std::uint64_t window_end(std::uint64_t length);
walk_options walk_options_of(const pass_options& options);
// The threads a pass on `length` bytes takes.
unsigned threads_for(const pass_options& options, std::uint64_t length);

// Decides every line of a file of plan->length bytes (at least a label's width) on `threads`
// threads: the windows are cut into chunks, each walked on its own; the labels still waiting at
// the chunks' ends are gathered, the last of each label kept, and every later window screened
// against them. Fills plan->parts and the counts of the walk; returns 0 or the failure.
io_status plan_threaded(file_io& file, const pass_options& options, unsigned threads,
                        label_plan* plan);

}  // namespace tagsift::internal
