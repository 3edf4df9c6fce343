// Step 5 of the threaded stage: a round's chunks screened against its union, through the
// filters where a sample of blocks says they pay (threaded_stage.cpp tells the steps). Tested
// through the threaded pass (threaded_stage_test.cpp, label_pass_test.cpp, the fault loops of
// driver_test.cpp); its pieces by union_screen_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffers.h"
#include "chunk_layout.h"
#include "file_io.h"
#include "first_failure.h"
#include "key_filter.h"
#include "label_plan.h"
#include "pass_options.h"
#include "union_screen.h"
#include "waiting_union.h"
#include "worker_pool.h"

namespace tagsift::internal {

// Bytes of filter a label of the union is counted at: filter_bits_a_key bits in each of the
// copies the stages' filters hold at most. A filter's size is rounded up to a power of two, so it
// may take up to twice this.
inline constexpr std::uint64_t filter_bytes_a_label =
    screen_stages::most_copies * filter_bits_a_key / 8;

// What the screen of a round takes of the threaded stage, all of it set up before the first
// round and held by the stage.
struct round_screen {
  file_io& file;
  const pass_options& options;
  memory_source& memory;
  const std::vector<byte_range>& holes;  // the file's
  const chunk_layout& layout;
  std::size_t block;       // windows a read, at most every scratch's block
  std::uint64_t io_block;  // the walks' block size, which bounds a sample's block
  bool vector_screen;      // the AVX2 screen, as chunk_screen has it
  worker_pool& pool;
  // Thread t's buffers, used only by the thread that the pool numbers t.
  const std::vector<std::unique_ptr<screen_scratch>>& scratch;
  first_failure& failure;  // any thread reports its failure here
  label_plan* plan;        // its parts starred; its filtered rounds counted
};

// Screens the chunks of the round after the first that holds a line of `lines` against it, taken
// from the runs of chunks in turn as the walks take them, through filters where they pay; only
// those chunks are read, and of them not the inside of holes. Counts every window of the file
// done in the options' progress. Returns 0 or the first failure.
io_status screen_round(const round_screen& s, waiting_union& lines);

}  // namespace tagsift::internal
