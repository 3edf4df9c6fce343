// The command-line driver: the options and the file name, every console message and every way
// the run ends.
#include "driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <optional>

#include "command_line.h"
#include "pass_run.h"
#include "progress_meter.h"
#include "shown_text.h"
#include "write_shield.h"

namespace tagsift {
namespace {

// Standard output as the driver writes it. The reason of the first failed write is kept when it
// happens, since errno by the end of the run may say something else.
class console {
 public:
  explicit console(std::FILE* out) : out_(out) {}
  void put(const char* text) {
    errno = 0;
    check(std::fputs(text, out_) >= 0);
  }
  // A C variadic function rather than a template, so that the compiler checks every format.
  __attribute__((format(printf, 2, 3))) void print(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    errno = 0;
    check(std::vfprintf(out_, format, args) >= 0);
    va_end(args);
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

// Writes "tagsift: NAME" and then the rest of the message to err, the name shown as put_shown
// shows it.
__attribute__((format(printf, 3, 4))) void say(std::FILE* err, const char* name, const char* format,
                                               ...) {
  std::fputs("tagsift: ", err);
  put_shown(err, name);
  std::va_list args;
  va_start(args, format);
  std::vfprintf(err, format, args);
  va_end(args);
}

// The messages of a failed run after the progress message, and its status.
int pass_failed(console& out, std::FILE* err, const char* name, const char* what, io_status status,
                const char* consequence) {
  out.print("\nSource Error: Can't %s %s.\n\n", what, name);
  say(err, name, ": %s; the file %s\n", describe(status), consequence);
  return exit_failure;
}

// Flushes standard output; a run whose messages were lost does not end with success. rewritten
// names the file when the run rewrote it, which the report of lost output then says, so that a
// caller that sees the failure does not convert the file a second time.
int end_run(console& out, std::FILE* err, int status, const char* rewritten = nullptr) {
  out.flush();
  if (!out.good()) {
    const int e = out.reason();
    std::fprintf(err, "tagsift: standard output: %s", e ? std::strerror(e) : "write error");
    if (rewritten) {
      std::fputs("; ", err);
      put_shown(err, rewritten);
      std::fputs(" was rewritten all the same", err);
    }
    std::fputs("\n", err);
    if (status == exit_ok) status = exit_failure;
  }
  return status;
}

}  // namespace

int run_tagsift(int argc, const char* const* argv, disk_interface& disk, std::FILE* out_stream,
                std::FILE* err, const pass_options& options) {
  console out(out_stream);
  const command_line command = read_command_line(argc, argv, err);
  switch (command.mode) {
    case run_mode::help:
    case run_mode::version:
      out.put(command.mode == run_mode::help ? help : version);
      return end_run(out, err, exit_ok);
    case run_mode::usage_error:
      out.put(banner);
      if (command.names_wrong) out.put(syntax);
      return end_run(out, err, exit_usage);
    case run_mode::convert:
    case run_mode::dry_run:
      break;
  }
  const char* name = command.name;
  const bool dry_run = command.mode == run_mode::dry_run;
  // Standard output redirected to the file itself (tagsift f >> f) would take the messages, the
  // banner first, into the file: the run is refused before anything is written there. It is
  // looked for by the name, so that a file that cannot be opened is spared the failure's
  // messages, and again on the file opened, which the name may not have named a moment before.
  const int out_fd = fileno(out_stream);  // -1 for a stream of no descriptor
  bool output_is_file = false;
  io_status status = 0;
  std::unique_ptr<file_io> file;
  try {
    output_is_file = out_fd >= 0 && disk.names_same_file(name, out_fd);
    // The dry run opens the file as the real one does, for reading and writing, so that it
    // meets what the real one would.
    if (!output_is_file) {
      file = dry_run ? disk.open_keeping_access_time(name, &status) : disk.open(name, &status);
    }
  } catch (const std::bad_alloc&) {
    status = ENOMEM;  // no memory for the name's copy or the file's state: nothing is open yet
  }
  if (output_is_file || (file && out_fd >= 0 && file->same_file_as(out_fd))) {
    say(err, name, ": standard output is the file itself; the file is unchanged\n");
    return end_run(out, err, exit_failure);  // the file is closed unread, unwritten
  }
  out.put(banner);
  if (!file) {
    out.print("Source Error: Can't open %s.\n\n", name);
    say(err, name, ": %s\n", describe(status));
    return end_run(out, err, exit_failure);
  }
  out.print("%s %s...", dry_run ? "Checking" : "Converting", name);
  out.flush();  // the pass can take long: show what is being done first
  pass_progress progress;
  pass_options counted = options;
  counted.progress = &progress;
  // Read once, here, unless the caller gave one: the reading chooses its way by this alone.
  if (counted.machine == machine_limits{}) counted.machine = read_machine_limits();
  progress_meter meter(err, progress);

  pass_run run(*file, counted);
  status = run.read();
  if (status != 0) {
    meter.stop();
    return end_run(out, err, pass_failed(out, err, name, "read", status, "is unchanged"));
  }
  // A real run holds the signals back from here until it has said how it ended: one that comes
  // in the writing acts only after the closing word or the failure's messages, so that a run
  // that changed the file never ends as silently as one stopped while reading. A dry run writes
  // nothing: close taking EINTR as success could hide a failed write-back, but there is none.
  std::optional<write_shield> shield;
  if (!dry_run) shield.emplace();
  write_report report;
  std::uint64_t lines = 0;
  status = run.write(dry_run ? pass_sink::nowhere : pass_sink::file, &report, &lines);
  const io_status closed = file->close();
  if (status == 0) status = closed;
  meter.stop();
  if (status != 0) {
    const char* consequence = report.changed ? "may be partly rewritten" : "is unchanged";
    const char* what = report.read_failed ? "read" : "write";
    const int failed = end_run(out, err, pass_failed(out, err, name, what, status, consequence));
    std::fflush(err);
    return failed;
  }
  if (dry_run) {
    const std::uint64_t changed = report.starred_lines + report.blanked_lines;
    out.put("Done.\n");
    out.print("%llu line(s) would be starred, %llu blanked, %llu left as they are\n",
              static_cast<unsigned long long>(report.starred_lines),
              static_cast<unsigned long long>(report.blanked_lines),
              static_cast<unsigned long long>(lines - changed));
    if (report.unfit_stars != 0) {
      out.print(
          "%llu recurring label(s) left unstarred, as no byte lies between label and line feed "
          "(first on line %llu)\n",
          static_cast<unsigned long long>(report.unfit_stars),
          static_cast<unsigned long long>(report.first_unfit_line));
    }
    return end_run(out, err, exit_ok);
  }
  out.put("Done.\n");
  if (report.unfit_stars != 0) {
    say(err, name,
        ": %llu recurring label(s) left unstarred, as no byte lies between label and line feed "
        "(first on line %llu)\n",
        static_cast<unsigned long long>(report.unfit_stars),
        static_cast<unsigned long long>(report.first_unfit_line));
  }
  const int ended = end_run(out, err, exit_ok, report.changed ? name : nullptr);
  // Looked for once the closing word is out, so that a signal that comes later still finds it
  // shown. A run that had nothing to write says nothing of the file, as end_run does.
  char signal_name[signal_name_size];
  if (report.changed && shield->ending_signal_pending(signal_name)) {
    say(err, name, " was rewritten; ended by %s\n", signal_name);
  }
  std::fflush(err);
  return ended;
}

}  // namespace tagsift
