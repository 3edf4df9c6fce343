// One run of the pass on a file, composed in one place for the driver, label_pass(), the tests
// and the fuzz target: the file's stamp taken, a sparse file's data held where it pays, the
// reading, then, after the size limit and the stamp are checked again, the writing into the file
// or nowhere (a dry run). Tested by label_pass_test.cpp and driver_test.cpp, which run it whole.
#pragma once

#include <cstdint>
#include <memory>

#include "file_io.h"
#include "label_pass.h"

namespace tagsift {

// Where the writing goes: into the file, or nowhere, the forms only counted.
enum class pass_sink { file, nowhere };

class pass_run {
 public:
  // A run on `file`, whose lock and close stay the caller's, with `options`.
  pass_run(file_io& file, const pass_options& options) : file_(file), options_(options) {}

  // The reading phase: takes the file's stamp, holds a sparse file's data in memory where
  // hold_sparse_data does, and decides every line; writes nothing. Returns 0 or the failure.
  io_status read();
  // The writing phase, once read() has succeeded: fails before anything is written when a file
  // size limit lies below the last byte it would write, or when the file's stamp is no longer
  // the one read() took (file_changed: another writer has been at it); otherwise writes the
  // forms into the file, or counts them and, in *lines, the file's lines. report->read_failed
  // says whether a failure was a read's, the stamp's included. Returns 0 or the failure.
  io_status write(pass_sink sink, write_report* report, std::uint64_t* lines = nullptr);

  // What read() decided.
  label_plan& plan() { return plan_; }

 private:
  file_io& file_;
  pass_options options_;  // with what holding the data left the reading
  file_stamp stamp_;
  std::unique_ptr<file_io> held_;
  label_plan plan_;
};

}  // namespace tagsift
