// The label pass as one call: the reading phase, then the writing phase.
#include "label_pass.h"

namespace tagsift {

io_status label_pass(file_io& file, const pass_options& options, write_report* report) {
  label_plan plan;
  if (io_status st = plan_labels(file, options, &plan)) return st;
  return write_labels(file, plan, options, report);
}

}  // namespace tagsift
