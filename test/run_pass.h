// The label pass run on an in-memory file, as the tests run it, and where its text differs from
// the one wanted.
#pragma once

#include <string>

#include "file_io.h"
#include "label_pass.h"

namespace tagsift::testing {

// What one run of the pass made of a file.
struct pass_run {
  std::string text;      // the file afterwards
  write_report report;   // of the writing; empty when the reading failed
  label_plan plan;       // of the reading
  io_status status = 0;  // the reading's failure, else the writing's, else 0
};

// The pass as the tool runs it (tagsift::pass_run: the reading, then the writing into the file),
// with `options`, on a memory_file of `input`.
pass_run run_pass(std::string input, const pass_options& options = {});

// The first line where two texts differ, its bytes escaped, or "" when they are equal: a listing
// of megabytes in a failed check would bury the difference.
std::string first_difference(const std::string& got, const std::string& want);

}  // namespace tagsift::testing
