// Starting the built binary in a child process with a chosen environment, and collecting its
// output and how it ended.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_files.h"

namespace tagsift::testing {

// How to start the binary.
struct launch {
  std::vector<std::string> args;
  std::string cwd;                                  // empty: the test's own
  std::string stdout_path;                          // empty: a file that is read back
  int stdout_flags = O_WRONLY | O_CREAT | O_TRUNC;  // how stdout_path is opened, as > does
  bool close_stdout_pipe = false;                   // stdout is a pipe whose reader has gone
  bool stderr_on_terminal = false;  // stderr is a pseudo-terminal, read back as the error text
  bool as_nobody = false;           // drop root for the child
  bool on_one_cpu = false;          // the child may use one CPU only
  int closed_descriptor = -1;       // a descriptor closed before the binary starts, as `>&-` does
  std::optional<rlim_t> file_size_limit;
  // The binary's write at offset 0 of a file (a pwrite, which the writing phase makes and the
  // reading never does) is held in the kernel until the test lets it go: child::wait_for_held_write
  // and child::release_held_write. Where the kernel cannot hold it, the wait says so.
  bool hold_write_at_start = false;
  std::string binary = TAGSIFT_BINARY;
};

struct finished {
  bool started = true;     // false when the child could not be started at all
  bool timed_out = false;  // killed after the timeout
  int status = -1;         // exit status, or -1 when ended by a signal
  int signal = 0;          // the signal that ended it, or 0
  std::string out, err;
};

// One run of the binary; its standard output and error go to files in dir.
class child {
 public:
  child(const launch& how, const temp_dir& dir);
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child has ended (and is not yet waited for).
  bool ended() const;
  // Stops the child with SIGSTOP and returns once it has stopped; false when it ended first.
  bool stop();
  // Lets a stopped child go on.
  void resume();
  // With hold_write_at_start: waits until the child makes its write at offset 0, which is then
  // held, not yet begun; false when the child ended first, the timeout passed, or the write could
  // not be held. Every other call of the child goes on meanwhile.
  bool wait_for_held_write(std::chrono::seconds timeout = std::chrono::seconds(60));
  // Lets the held write go on as it would have, or the same write held again after a signal the
  // child handled meanwhile; nothing when none is held.
  void release_held_write();
  // Waits for the child to end (killing it after timeout) and collects its output. Waits only
  // for this child, and for nothing when it never started.
  finished wait(std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  // What the child has written so far to its terminal, with stderr_on_terminal.
  const std::string& terminal_text();

  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  // The terminal's two ends. The parent keeps the child's end open too, so that what was
  // written stays readable after the child ends.
  int terminal_ = -1, terminal_end_ = -1;
  std::string shown_;
  // With hold_write_at_start: the kernel's listener for the held write, and the held call's id.
  int listener_ = -1;
  std::uint64_t held_id_ = 0;
  bool holding_ = false;
};

// The binary run in dir on these arguments.
launch in_dir(const temp_dir& dir, std::vector<std::string> args);

// Starts the binary as `how` says and waits for it.
finished run(const launch& how, const temp_dir& dir);

}  // namespace tagsift::testing
