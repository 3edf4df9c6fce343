// The command-line driver: the one argument, every console message and every way the run ends.
#include "driver.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "progress_meter.h"

namespace tagsift {
namespace {

constexpr char banner[] =
    "\nTAGSIFT Version " TAGSIFT_VERSION " - stars the labels that recur, blanks the rest\n";

// Holds back, while the file is being written, every signal that can be held, and lets a pending
// one take effect once the file is whole again. SIGKILL and SIGSTOP cannot be held; the signals
// that report a fault of the process itself are left to act, as holding them back would only
// hide the fault. The mask is the thread's, so threads started inside the shield inherit it.
// Signals 32 and 33 cannot be held this way; the process entry has them ignored.
class write_shield {
 public:
  write_shield() {
    sigset_t held;
    sigfillset(&held);
    for (int sig : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
      sigdelset(&held, sig);
    }
    pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~write_shield() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  write_shield(const write_shield&) = delete;
  write_shield& operator=(const write_shield&) = delete;

 private:
  sigset_t before_;
};

// Standard output as the driver writes it. The reason of the first failed write is kept when it
// happens, since errno by the end of the run may say something else.
class console {
 public:
  explicit console(std::FILE* out) : out_(out) {}
  void put(const char* text) {
    errno = 0;
    check(std::fputs(text, out_) >= 0);
  }
  template <typename... Args>
  void print(const char* format, Args... args) {
    errno = 0;
    check(std::fprintf(out_, format, args...) >= 0);
  }
  void flush() {
    errno = 0;
    check(std::fflush(out_) == 0);
  }
  // Whether everything written so far reached the output.
  bool good() const { return !failed_ && !std::ferror(out_); }
  // The reason of the first failure, or 0 when the stream gave none.
  int reason() const { return reason_; }

 private:
  void check(bool ok) {
    if (!ok && !failed_) {
      failed_ = true;
      reason_ = errno;
    }
  }
  std::FILE* out_;
  bool failed_ = false;
  int reason_ = 0;
};

// The messages of a failed run after the progress message, and its status.
int pass_failed(console& out, std::FILE* err, const char* name, const char* what, io_status status,
                const char* consequence) {
  out.print("\nSource Error: Can't %s %s.\n\n", what, name);
  std::fprintf(err, "tagsift: %s: %s; the file %s\n", name, describe(status), consequence);
  return exit_failure;
}

// 0 when the file is as it was when `then` was taken, file_changed when another writer has been
// at it since.
io_status unchanged_since(file_io& file, const file_stamp& then) {
  file_stamp now;
  if (io_status st = file.stamp(&now)) return st;
  return now == then ? 0 : file_changed;
}

// Flushes standard output; a run whose messages were lost does not end with success. rewritten
// names the file when the run rewrote it, which the report of lost output then says, so that a
// caller that sees the failure does not convert the file a second time.
int end_run(console& out, std::FILE* err, int status, const char* rewritten = nullptr) {
  out.flush();
  if (!out.good()) {
    const int e = out.reason();
    std::fprintf(err, "tagsift: standard output: %s", e ? std::strerror(e) : "write error");
    if (rewritten) std::fprintf(err, "; %s was rewritten all the same", rewritten);
    std::fputs("\n", err);
    if (status == exit_ok) status = exit_failure;
  }
  return status;
}

}  // namespace

int run_tagsift(int argc, const char* const* argv, disk_interface& disk, std::FILE* out_stream,
                std::FILE* err, const pass_options& options) {
  console out(out_stream);
  out.put(banner);
  if (argc != 2) {
    out.put("Syntax: TAGSIFT FileName.\n\n");
    return end_run(out, err, exit_usage);
  }
  const char* name = argv[1];
  io_status status = 0;
  std::unique_ptr<file_io> file;
  try {
    file = disk.open(name, &status);
  } catch (const std::bad_alloc&) {
    status = ENOMEM;  // no memory for the name's copy or the file's state: nothing is open yet
  }
  if (!file) {
    out.print("Source Error: Can't open %s.\n\n", name);
    std::fprintf(err, "tagsift: %s: %s\n", name, describe(status));
    return end_run(out, err, exit_failure);
  }
  out.print("Converting %s...", name);
  out.flush();  // the pass can take long: show what is being done first
  pass_progress progress;
  pass_options counted = options;
  counted.progress = &progress;
  progress_meter meter(err, progress);

  // The file as the lock found it. A writer that ignores the lock changes the stamp, and the
  // plan made from the text it replaced must then not be written.
  file_stamp locked;
  label_plan plan;
  status = file->stamp(&locked);
  if (status == 0) status = plan_labels(*file, counted, &plan);
  if (status != 0) {
    meter.stop();
    return end_run(out, err, pass_failed(out, err, name, "read", status, "is unchanged"));
  }
  // The limit stops every write past it, not only growth: one below the last form would end the
  // writing part way.
  if (io_status st = check_size_limit(write_end(plan))) {
    meter.stop();
    return end_run(out, err, pass_failed(out, err, name, "write", st, "is unchanged"));
  }
  write_report report;
  bool read_failed = false;
  {
    write_shield shield;
    status = unchanged_since(*file, locked);  // immediately before the first write
    if (status != 0) {
      read_failed = true;
    } else {
      status = write_labels(*file, plan, counted, &report);
      read_failed = report.read_failed;
    }
    io_status closed = file->close();
    if (status == 0) status = closed;
  }
  meter.stop();
  if (status != 0) {
    const char* consequence = report.changed ? "may be partly rewritten" : "is unchanged";
    const char* what = read_failed ? "read" : "write";
    return end_run(out, err, pass_failed(out, err, name, what, status, consequence));
  }
  out.put("Done.\n");
  if (report.unfit_stars != 0) {
    std::fprintf(err,
                 "tagsift: %s: %llu recurring label(s) left unstarred, as no byte lies between "
                 "label and line feed (first on line %llu)\n",
                 name, static_cast<unsigned long long>(report.unfit_stars),
                 static_cast<unsigned long long>(report.first_unfit_line));
  }
  return end_run(out, err, exit_ok, report.changed ? name : nullptr);
}

}  // namespace tagsift
