// One run of the pass, and label_pass(), which is that run written into the file.
#include "pass_run.h"

#include "held_file.h"

namespace tagsift {

io_status pass_run::read() {
  // A writer that ignores the lock changes the stamp, and the plan made from the text it
  // replaced must then not be written.
  if (io_status st = file_.stamp(&stamp_)) return st;
  // A sparse file of few data bytes is read once, into memory, for every phase; the stamp, the
  // lock and the close stay the file's own.
  if (io_status st = hold_sparse_data(file_, &options_, &held_)) return st;
  return plan_labels(held_ ? *held_ : file_, options_, &plan_);
}

io_status pass_run::write(pass_sink sink, write_report* report, std::uint64_t* lines) {
  // The limit stops every write past it, not only growth: one below the last form would end the
  // writing part way. A dry run meets it as the real one would.
  if (io_status st = check_size_limit(write_end(plan_))) return st;
  file_stamp now;
  io_status st = file_.stamp(&now);
  if (st == 0 && !(now == stamp_)) st = file_changed;
  if (st != 0) {
    report->read_failed = true;
    return st;
  }
  file_io& file = held_ ? *held_ : file_;
  if (sink == pass_sink::file) return write_labels(file, plan_, options_, report);
  std::uint64_t counted = 0;
  st = count_forms(file, plan_, options_, report, &counted);
  if (lines) *lines = counted;
  report->read_failed = st != 0;
  return st;
}

io_status label_pass(file_io& file, const pass_options& options, write_report* report) {
  pass_run run(file, options);
  if (io_status st = run.read()) return st;
  return run.write(pass_sink::file, report);
}

}  // namespace tagsift
