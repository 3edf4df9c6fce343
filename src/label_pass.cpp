// The label pass as one call: the reading phase, then the writing phase.
#include "label_pass.h"

#include "held_file.h"

namespace tagsift {

io_status label_pass(file_io& file, const pass_options& options, write_report* report) {
  // A sparse file of few data bytes is read once, into memory, for both phases.
  pass_options held_options = options;
  std::unique_ptr<file_io> held;
  if (io_status st = hold_sparse_data(file, &held_options, &held)) return st;
  file_io& pass_file = held ? *held : file;
  label_plan plan;
  if (io_status st = plan_labels(pass_file, held_options, &plan)) return st;
  return write_labels(pass_file, plan, held_options, report);
}

}  // namespace tagsift
