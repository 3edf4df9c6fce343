// The threaded stage of the reading phase, beside the one walk of reading_phase.cpp over the same
// walker. How it works is written at the top of threaded_stage.cpp. Tested through plan_labels
// (threaded_stage_test.cpp, label_pass_test.cpp, the fault loops of driver_test.cpp and the
// fuzz target); its pieces by chunk_layout_test.cpp, rounds_test.cpp, waiting_union_test.cpp,
// union_growth_test.cpp and union_screen_test.cpp.
#pragma once

#include <vector>

#include "file_io.h"
#include "label_plan.h"
#include "pass_options.h"
#include "readings.h"

namespace tagsift::internal {

// Decides every line of a file of plan->length bytes (at least a label's width), whose holes
// are given, the way a reading on the chunks says (its threads, chunks, walk options and
// budgets). Fills plan->parts, one a chunk, and the counts of the walk; returns 0 or the
// failure.
io_status plan_threaded(file_io& file, const pass_options& options,
                        const std::vector<byte_range>& holes, const reading& chosen,
                        label_plan* plan);

}  // namespace tagsift::internal
