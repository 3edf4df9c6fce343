// Tests of the built binary: run on temporary files, with its exact output and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver.h"
#include "launcher.h"
#include "reference_model.h"
#include "test_files.h"

namespace tagsift {
namespace {

using namespace std::string_literals;
using testing::banner;
using testing::child;
using testing::finished;
using testing::in_dir;
using testing::launch;
using testing::read_file;
using testing::run;
using testing::temp_dir;
using testing::worked_after;
using testing::worked_before;
using testing::write_file;

// Not exactly one file name: the usage text on standard output, and on standard error what is
// wrong, with a word where a second name looks like an option that came too late. Every kind of
// command line is read in command_line_test.cpp; these few are the binary's.
TEST(binary, wrong_argument_count_prints_usage) {
  temp_dir dir;
  write_file(dir.file("a"), worked_before);
  const std::string try_help = "Try 'tagsift --help' for more information.\n";
  const std::string late_option = "tagsift: options come before the file name\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {"no name", {}, "tagsift: missing file operand\n" + try_help},
      {"an option after the name",
       {"a", "-n"},
       "tagsift: extra operand '-n'\n" + late_option + try_help},
      {"the extra name shown escaped",
       {"a", "\x1b[2J"},
       "tagsift: extra operand '\\e[2J'\n" + try_help},
  };
  for (const auto& row : rows) {
    finished f = run(in_dir(dir, row.args), dir);
    EXPECT_EQ(f.status, exit_usage) << row.name;
    EXPECT_EQ(f.out, banner + "Syntax: TAGSIFT FileName.\n\n") << row.name;
    EXPECT_EQ(f.err, row.err) << row.name;
  }
  EXPECT_EQ(read_file(dir.file("a")), worked_before) << "a file was touched";
}

TEST(binary, rewrites_the_worked_example) {
  temp_dir dir;
  write_file(dir.file("ex.lst"), worked_before);
  finished f = run(in_dir(dir, {"ex.lst"}), dir);
  EXPECT_EQ(f.status, exit_ok);
  EXPECT_EQ(f.out, banner + "Converting ex.lst...Done.\n");
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(read_file(dir.file("ex.lst")), worked_after);
}

TEST(binary, prints_the_name_as_typed) {
  temp_dir dir;
  const std::string name = "my %s 100% file.lst";
  write_file(dir.file(name), "");
  finished f = run(in_dir(dir, {"./" + name}), dir);
  EXPECT_EQ(f.status, exit_ok);
  EXPECT_EQ(f.out, banner + "Converting ./" + name + "...Done.\n");
  f = run(in_dir(dir, {"no %d such"}), dir);
  EXPECT_EQ(f.out, banner + "Source Error: Can't open no %d such.\n\n");
  EXPECT_EQ(f.err, "tagsift: no %d such: No such file or directory\n");
}

TEST(binary, refuses_what_it_cannot_edit) {
  temp_dir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  struct refusal {
    std::string name;
    std::string reason;
  };
  const refusal cases[] = {{"missing", "No such file or directory"},
                           {"folder", "Is a directory"},
                           {"fifo", "not a regular file"},
                           {"/dev/null", "not a regular file"}};
  for (const refusal& c : cases) {
    child ch(in_dir(dir, {c.name}), dir);
    finished f = ch.wait(std::chrono::seconds(10));
    ASSERT_FALSE(f.timed_out) << c.name << " hung";
    EXPECT_EQ(f.status, exit_failure) << c.name;
    EXPECT_EQ(f.out, banner + "Source Error: Can't open " + c.name + ".\n\n") << c.name;
    EXPECT_EQ(f.err, "tagsift: " + c.name + ": " + c.reason + "\n") << c.name;
  }
  EXPECT_NE(access(dir.file("missing").c_str(), F_OK), 0) << "the missing file was created";
}

TEST(binary, refuses_a_read_only_file) {
  temp_dir dir;
  write_file(dir.file("ro.lst"), worked_before);
  ASSERT_EQ(chmod(dir.file("ro.lst").c_str(), 0444), 0);
  // Root may write a 0444 file, so as root the binary runs as an ordinary user instead, in a
  // folder where it can write its output. A dry run opens the file as a real run does.
  ASSERT_EQ(chmod(dir.path().c_str(), geteuid() == 0 ? 0777 : 0755), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{dir.file("ro.lst")}, {"-n", dir.file("ro.lst")}}) {
    SCOPED_TRACE(args.size() == 1 ? "a run" : "a dry run");
    launch how = in_dir(dir, args);
    how.as_nobody = geteuid() == 0;
    finished f = run(how, dir);
    if (how.as_nobody && f.status == 127) {
      GTEST_SKIP() << "running as root, and the binary cannot be run as an ordinary user here";
    }
    EXPECT_EQ(f.status, exit_failure);
    EXPECT_EQ(f.out, banner + "Source Error: Can't open " + dir.file("ro.lst") + ".\n\n");
    EXPECT_EQ(f.err, "tagsift: " + dir.file("ro.lst") + ": Permission denied\n");
    EXPECT_EQ(read_file(dir.file("ro.lst")), worked_before);
  }
}

TEST(binary, reports_labels_without_room_for_the_star) {
  temp_dir dir;
  write_file(dir.file("f"), "ABCDE\nABCDE\nxy\nQQQQQ\nQQQQQ z\n");
  finished f = run(in_dir(dir, {"f"}), dir);
  EXPECT_EQ(f.status, exit_ok);
  EXPECT_EQ(f.out, banner + "Converting f...Done.\n");
  EXPECT_EQ(f.err,
            "tagsift: f: 2 recurring label(s) left unstarred, as no byte lies between label and "
            "line feed (first on line 1)\n");
  EXPECT_EQ(read_file(dir.file("f")), "ABCDE\n     \nxy\nQQQQQ\n      z\n");
}

// A listing of about `size` bytes whose every line changes, for runs that take a while. Each
// label recurs as the operand two lines on, so that the reference model finds it soon.
std::string big_listing(std::size_t size) {
  std::string s;
  s.reserve(size + 64);
  std::uint64_t x = 12345;
  std::string names[2] = {"L0000", "L0001"};  // the labels of the last two lines
  for (std::uint64_t line = 0; s.size() < size; ++line) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const unsigned v = static_cast<unsigned>(x >> 40);
    // Four digits after the L: the last four of a five-digit number.
    std::string name = std::to_string(10000 + v % 50000);
    name[0] = 'L';
    s += v & 1 ? name : "     ";
    s += "  LOAD  ";
    s += names[line % 2];
    s += ",R1\n";
    if (v & 1) names[line % 2] = name;
  }
  return s;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(binary, signals_leave_the_file_whole) {
  temp_dir dir;
  const std::string original = big_listing(std::size_t{32} << 20);
  const std::string path = dir.file("big.lst");
  write_file(path, original);
  const auto begin = std::chrono::steady_clock::now();
  finished clean = run(in_dir(dir, {"big.lst"}), dir);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(clean.status, exit_ok);
  const std::string complete = testing::reference_pass(original).text;
  ASSERT_TRUE(read_file(path) == complete) << "a run without a signal is not the conversion";
  ASSERT_NE(complete, original);

  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  int ended_by_signal = 0, untouched = 0, rewritten = 0;
  for (int k = 0; k < 12; ++k) {
    write_file(path, original);
    const int sig = signals[k % 4];
    child ch(in_dir(dir, {"big.lst"}), dir);
    std::this_thread::sleep_for(took * k / 10);
    kill(ch.pid(), sig);
    finished f = ch.wait();
    ASSERT_FALSE(f.timed_out);
    const std::string now = read_file(path);
    SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(k) + "/10 of a run");
    EXPECT_TRUE(now == original || now == complete) << "the file was left half rewritten";
    untouched += now == original;
    rewritten += now == complete;
    if (f.signal != 0) {
      EXPECT_EQ(f.signal, sig);
      ++ended_by_signal;
    } else {
      // Only a run that had finished before the signal came may end normally.
      EXPECT_EQ(f.status, exit_ok);
      EXPECT_EQ(now, complete);
    }
  }
  EXPECT_GT(ended_by_signal, 0);
  EXPECT_GT(untouched, 0) << "no signal came during the reading";
}

// Waits, while the child runs, until ready() holds; false when the child ended first.
template <typename Ready>
bool wait_for(const child& ch, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (ch.ended() || std::chrono::steady_clock::now() > deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// len bytes of the file at offset.
std::string read_part(const std::string& path, std::uint64_t offset, std::size_t len) {
  std::string part(len, '\0');
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd < 0 ? 0 : pread(fd, part.data(), len, static_cast<off_t>(offset));
  if (fd >= 0) close(fd);
  part.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return part;
}

// A signal sent while the forms are being written is held until the file is whole and closed,
// whichever signal it is; then it ends the process, or is ignored when the run ignores it. Each run
// is held in the kernel at its write of the file's first block, the file's start not yet written,
// and the signal sent then, so that it lands in the writing phase on every run.
TEST(binary, a_signal_during_the_writing_ends_the_run_once_the_file_is_whole) {
  temp_dir dir;
  // Large enough to be read on several threads; held at its first write, the run needs no more.
  // Under the sanitizers, where each of the fifty runs takes seconds a MiB, smaller.
  const std::string original =
      big_listing(testing::under_sanitizers ? std::size_t{8} << 20 : std::size_t{32} << 20);
  const std::string path = dir.file("big.lst");
  const std::string complete = testing::reference_pass(original).text;
  constexpr std::size_t part = 4096;
  const std::uint64_t tail = original.size() - part;
  ASSERT_NE(complete.substr(0, part), original.substr(0, part));
  ASSERT_NE(complete.substr(tail), original.substr(tail));

  struct signal_case {
    int sig;
    std::string name;
    bool ends;  // else the run ignores it and converts the file
    // Standard error on a terminal, so that the progress meter's thread runs beside the writing.
    bool on_terminal = false;
    // One CPU, so that the run starts no thread (the C library gives 33 a handler when it does).
    bool on_one_cpu = false;
  };
  // SIGPIPE is ignored: a reader that leaves the pipe makes the output's writes fail instead. So
  // are 32 and 33, which the C library keeps for itself and leaves out of every signal mask.
  std::vector<signal_case> cases;
  for (const testing::ending_signal& s : testing::ending_signals()) {
    cases.push_back({s.number, s.name, s.number != SIGPIPE});
  }
  if (library_signals_ignored) {
    cases.push_back({32, "32", false});
    cases.push_back({33, "33", false});
    cases.push_back({33, "33", false, false, true});
  }
  cases.push_back({SIGTERM, "SIGTERM", true, true});
  const std::string done = banner + "Converting big.lst...Done.\n";
  for (const auto& c : cases) {
    const int sig = c.sig;
    SCOPED_TRACE(c.name + (c.on_terminal ? ", standard error on a terminal" : "") +
                 (c.on_one_cpu ? ", one CPU" : ""));
    write_file(path, original);
    launch how = in_dir(dir, {"big.lst"});
    how.stderr_on_terminal = c.on_terminal;
    how.on_one_cpu = c.on_one_cpu;
    how.hold_write_at_start = true;
    child ch(how, dir);
    ASSERT_GT(ch.pid(), 0) << "the run could not be started";
    const bool held = ch.wait_for_held_write();
    EXPECT_TRUE(held) << "the run's first write could not be held";
    // The writing phase has begun, and the file is not yet whole.
    EXPECT_EQ(read_part(path, 0, part), original.substr(0, part));
    if (held) kill(ch.pid(), sig);
    // The meter shows a second after the run began: that passes while the write is held, and
    // the meter's thread draws it meanwhile.
    if (held && c.on_terminal) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ch.release_held_write();
    finished f = ch.wait();
    ASSERT_FALSE(f.timed_out);
    if (!held) continue;
    // The run says that it finished, so that it is not repeated on the converted file.
    const std::string ended =
        c.ends ? "tagsift: big.lst was rewritten; ended by " + c.name + "\n" : "";
    if (c.ends) {
      EXPECT_EQ(f.signal, sig);
    } else {
      EXPECT_EQ(f.signal, 0);
      EXPECT_EQ(f.status, exit_ok);
    }
    EXPECT_EQ(f.out, done);
    if (c.on_terminal) {  // after the meter's percentages and their erasure
      EXPECT_TRUE(f.err.ends_with(ended)) << f.err;
      EXPECT_NE(f.err.find('%'), std::string::npos) << "the meter was not shown: " << f.err;
    } else {
      EXPECT_EQ(f.err, ended);
    }
    EXPECT_TRUE(read_file(path) == complete) << "the file is not completely rewritten";
  }
}

// A file whose last label earns the star form, so that the run must grow it by one byte. Longer
// than the run's messages, which a file size limit holds to as well.
const std::string growing =
    "\xFF\xFF\xFF\xFF\xFF  " + std::string(250, 'x') + "\n\xFF\xFF\xFF\xFF\xFF";

// A file size limit stops every write past it, not only growth, and its signal ends the process:
// a limit below the last form to be written must refuse the run before anything is written.
TEST(binary, file_size_limit_below_the_last_form_leaves_the_file_unchanged) {
  const std::string long_listing = big_listing(std::size_t{2} << 20);
  const std::string short_tail(900, '\n');
  // Lines without a label, so that the last form ends past the run's messages.
  const std::string no_labels(300, '\n');
  // The last form, of the worked example's last line, ends six bytes into that line.
  const rlim_t worked_last_form_end = no_labels.size() + worked_before.size() - 10;
  const std::string refused = banner + "Converting f...\nSource Error: Can't write f.\n\n";
  const struct {
    const char* name;
    std::string before;
    rlim_t limit;
    std::string after;  // empty: as before, the run refused
  } cases[] = {
      {"growth past the limit", growing, growing.size(), ""},
      {"a listing longer than the limit", long_listing, 1 << 20, ""},
      {"the last form below the limit, the length past it", worked_before + short_tail, 500,
       worked_after + short_tail},
      {"growth up to exactly the limit", growing, growing.size() + 1,
       testing::reference_pass(growing).text},
      {"the last form ending exactly at the limit", no_labels + worked_before + short_tail,
       worked_last_form_end, no_labels + worked_after + short_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.file("f"), c.before);
    launch how = in_dir(dir, {"f"});
    how.file_size_limit = c.limit;
    finished f = run(how, dir);
    if (c.after.empty()) {
      EXPECT_EQ(f.signal, 0);
      EXPECT_EQ(f.status, exit_failure);
      EXPECT_EQ(f.out, refused);
      EXPECT_EQ(f.err, "tagsift: f: File too large; the file is unchanged\n");
      EXPECT_TRUE(read_file(dir.file("f")) == c.before) << "the file was changed";
    } else {
      EXPECT_EQ(f.status, exit_ok);
      EXPECT_EQ(f.err, "");
      EXPECT_TRUE(read_file(dir.file("f")) == c.after) << "the file is not the conversion";
    }
  }
}

TEST(binary, grows_the_file_by_one_byte) {
  temp_dir dir;
  write_file(dir.file("g"), growing);
  finished f = run(in_dir(dir, {"g"}), dir);
  EXPECT_EQ(f.status, exit_ok);
  EXPECT_EQ(read_file(dir.file("g")),
            "*\xFF\xFF\xFF\xFF\xFF " + std::string(250, 'x') + "\n*\xFF\xFF\xFF\xFF\xFF");
}

// A caller may start the tool with a standard stream closed; the file must then never take that
// descriptor, or the messages meant for the stream would be written into it.
TEST(binary, closed_standard_streams_never_reach_the_file) {
  const std::string unfit = "ABCDE\nABCDE\nxy\nQQQQQ\nQQQQQ z\n";
  const std::string done = banner + "Converting f...Done.\n";
  const struct {
    const char* name;
    int closed;
    std::string before, after;
    std::optional<rlim_t> file_size_limit;
    int status;
    std::string out, err;  // what reaches the streams left open
  } cases[] = {
      {"standard output", STDOUT_FILENO, worked_before, worked_after, {}, exit_ok, "", ""},
      {"standard error, with a summary to give",
       STDERR_FILENO,
       unfit,
       "ABCDE\n     \nxy\nQQQQQ\n      z\n",
       {},
       exit_ok,
       done,
       ""},
      {"standard error, on a refused write", STDERR_FILENO, growing, growing, growing.size(),
       exit_failure, banner + "Converting f...\nSource Error: Can't write f.\n\n", ""},
      {"standard input", STDIN_FILENO, worked_before, worked_after, {}, exit_ok, done, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " closed");
    temp_dir dir;
    write_file(dir.file("f"), c.before);
    launch how = in_dir(dir, {"f"});
    how.closed_descriptor = c.closed;
    how.file_size_limit = c.file_size_limit;
    finished f = run(how, dir);
    EXPECT_EQ(read_file(dir.file("f")), c.after);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, c.err);
  }
}

// What full_tmpfs_run returns when the tmpfs had room after all.
constexpr int tmpfs_not_full = 2;

// A run on a file that fills the tmpfs at mnt, in the child that holds it: 0 when every check
// passed.
int full_tmpfs_run(const temp_dir& dir, const std::string& mnt) {
  // Four pages, the whole file system: growing by one byte needs a page there is no room for.
  std::string full(16384 - growing.size(), ' ');
  full.replace(0, 7, "\xFF\xFF\xFF\xFF\xFF \n");
  full += growing;
  write_file(mnt + "/f", full);
  // Only a file system left without a free block shows the fault: the test skips where the file
  // did not fill it, and a run that succeeds on a full one fails it.
  struct statvfs room {};
  if (statvfs(mnt.c_str(), &room) != 0 || room.f_bavail != 0) return tmpfs_not_full;
  finished f = run(in_dir(dir, {mnt + "/f"}), dir);
  EXPECT_EQ(f.status, exit_failure);
  EXPECT_EQ(f.err, "tagsift: " + mnt + "/f: No space left on device; the file is unchanged\n");
  EXPECT_TRUE(read_file(mnt + "/f") == full) << "the file was changed";
  return ::testing::Test::HasFailure() ? 1 : 0;
}

// The mount is made in a child, in a namespace of its own, so that it goes with the child however
// the test ends.
TEST(binary, full_file_system_leaves_the_file_unchanged) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  temp_dir dir;
  const std::string mnt = dir.file("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  const int outcome =
      testing::in_private_tmpfs(mnt, 16 << 10, [&] { return full_tmpfs_run(dir, mnt); });
  if (outcome == testing::no_tmpfs) GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
  if (outcome == tmpfs_not_full) GTEST_SKIP() << "the tmpfs was not full";
  EXPECT_EQ(outcome, 0) << "a check failed in the child that held the tmpfs (above)";
}

// Standard output that cannot take the messages, a full device or a pipe whose reader has gone,
// fails the run, but the run says whether the file was rewritten all the same, so that it is
// not repeated on the converted file.
TEST(binary, standard_output_closed_or_full) {
  const struct {
    const char* name;
    bool pipe;  // a pipe without reader, or else /dev/full
    std::string reason;
  } outputs[] = {{"a full device", false, "No space left on device"},
                 {"a pipe whose reader has gone", true, "Broken pipe"}};
  const struct {
    std::string name, before, after;
    std::string file_err;  // what is said of the file before the output's failure
  } files[] = {
      {"ex.lst", worked_before, worked_after, ""},
      {"short.lst", "ab\ncd\n", "ab\ncd\n", ""},
      {"missing", "", "", "tagsift: missing: No such file or directory\n"},
  };
  temp_dir dir;
  for (const auto& o : outputs) {
    for (const auto& c : files) {
      SCOPED_TRACE(std::string(o.name) + ", " + c.name);
      if (c.name != "missing") write_file(dir.file(c.name), c.before);
      launch how = in_dir(dir, {c.name});
      if (o.pipe) {
        how.close_stdout_pipe = true;
      } else {
        how.stdout_path = "/dev/full";
      }
      finished f = run(how, dir);
      const bool rewritten = c.after != c.before;
      EXPECT_EQ(f.signal, 0);
      EXPECT_EQ(f.status, exit_failure);
      EXPECT_EQ(f.err, c.file_err + "tagsift: standard output: " + o.reason +
                           (rewritten ? "; " + c.name + " was rewritten all the same" : "") + "\n");
      EXPECT_EQ(read_file(dir.file(c.name)), c.after);
    }
  }
}

// Standard output redirected to the file itself, appended to or written over in place, would
// take the banner and the messages into the file: the run is refused before anything reaches
// it, whatever name the file is given, and a file that could not be opened is spared the
// failure's messages too.
TEST(binary, refuses_standard_output_that_is_the_file_itself) {
  temp_dir dir;
  const std::string path = dir.file("f.lst");
  write_file(path, worked_before);
  ASSERT_EQ(symlink("f.lst", dir.file("soft.lst").c_str()), 0);
  ASSERT_EQ(link(path.c_str(), dir.file("hard.lst").c_str()), 0);
  const int appended = O_WRONLY | O_APPEND, in_place = O_WRONLY;
  const struct {
    const char* name;
    std::vector<std::string> args;
    int flags;
  } rows[] = {
      {"appended to, as >> does", {"f.lst"}, appended},
      {"written in place, not truncated", {"f.lst"}, in_place},
      {"a dry run", {"-n", "f.lst"}, appended},
      {"through a symbolic link", {"soft.lst"}, appended},
      {"through a hard link", {"hard.lst"}, in_place},
  };
  for (const auto& row : rows) {
    write_file(path, worked_before);
    launch how = in_dir(dir, row.args);
    how.stdout_path = path;
    how.stdout_flags = row.flags;
    const finished f = run(how, dir);
    EXPECT_EQ(f.status, exit_failure) << row.name;
    EXPECT_EQ(f.err, "tagsift: " + row.args.back() +
                         ": standard output is the file itself; the file is unchanged\n")
        << row.name;
    EXPECT_EQ(read_file(path), worked_before) << row.name;
  }
  if (!testing::can_lock_in(dir)) GTEST_SKIP() << "the temporary folder cannot hold file locks";
  write_file(path, worked_before);
  const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  launch how = in_dir(dir, {"f.lst"});
  how.stdout_path = path;
  how.stdout_flags = appended;
  const finished f = run(how, dir);
  close(held);
  EXPECT_EQ(f.status, exit_failure) << "a file locked elsewhere";
  EXPECT_EQ(f.err, "tagsift: f.lst: standard output is the file itself; the file is unchanged\n");
  EXPECT_EQ(read_file(path), worked_before) << "a file locked elsewhere";
}

TEST(binary, edits_the_same_file_through_links) {
  temp_dir dir;
  const std::string path = dir.file("f.lst");
  write_file(path, worked_before);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(link(path.c_str(), dir.file("hard.lst").c_str()), 0);
  ASSERT_EQ(symlink("f.lst", dir.file("soft.lst").c_str()), 0);
  const struct stat before = stat_of(path);
  for (const char* name : {"soft.lst", "hard.lst"}) {
    write_file(path, worked_before);
    finished f = run(in_dir(dir, {name}), dir);
    EXPECT_EQ(f.status, exit_ok) << name;
    for (const char* seen : {"f.lst", "hard.lst", "soft.lst"}) {
      EXPECT_EQ(read_file(dir.file(seen)), worked_after) << "run on " << name << ", read " << seen;
    }
    const struct stat after = stat_of(path);
    EXPECT_EQ(after.st_ino, before.st_ino) << name;
    EXPECT_EQ(after.st_nlink, 2u) << name;
    EXPECT_EQ(after.st_mode, before.st_mode) << name;
    EXPECT_EQ(after.st_uid, before.st_uid) << name;
    EXPECT_EQ(after.st_gid, before.st_gid) << name;
    EXPECT_TRUE(S_ISLNK(stat_of(dir.file("soft.lst")).st_mode)) << name;
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".err", ".out", "f.lst", "hard.lst", "soft.lst"}));
}

TEST(binary, refuses_a_file_locked_elsewhere) {
  temp_dir dir;
  if (!testing::can_lock_in(dir)) GTEST_SKIP() << "the temporary folder cannot hold file locks";
  const std::string path = dir.file("f.lst");
  write_file(path, worked_before);
  ASSERT_EQ(link(path.c_str(), dir.file("hard.lst").c_str()), 0);
  ASSERT_EQ(symlink("f.lst", dir.file("soft.lst").c_str()), 0);
  const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  for (const std::string name : {"f.lst", "hard.lst", "soft.lst"}) {
    finished f = run(in_dir(dir, {name}), dir);
    EXPECT_EQ(f.status, exit_failure) << name;
    EXPECT_EQ(f.out, banner + "Source Error: Can't open " + name + ".\n\n");
    EXPECT_EQ(f.err, "tagsift: " + name + ": the file is locked by another process\n");
  }
  close(held);
  EXPECT_EQ(read_file(path), worked_before);
}

TEST(binary, two_runs_at_once_convert_the_file_once) {
  temp_dir dir, second_dir;
  if (!testing::can_lock_in(dir)) GTEST_SKIP() << "the temporary folder cannot hold file locks";
  const std::string original = big_listing(std::size_t{16} << 20);
  const std::string converted = testing::reference_pass(original).text;
  const std::string path = dir.file("f.lst");
  write_file(path, original);
  ASSERT_EQ(link(path.c_str(), dir.file("hard.lst").c_str()), 0);

  // The second run starts while the first is held still with the file open, so the two overlap
  // whatever the machine's speed.
  child first(in_dir(dir, {"f.lst"}), dir);
  ASSERT_TRUE(wait_for(first, [&] {
    return read_file(dir.file(".out")).find("Converting f.lst") != std::string::npos;
  }));
  ASSERT_TRUE(first.stop()) << "the first run ended before the second could start";
  finished second = run(in_dir(dir, {"hard.lst"}), second_dir);
  first.resume();
  finished f = first.wait();
  EXPECT_EQ(f.status, exit_ok);
  EXPECT_EQ(f.out, banner + "Converting f.lst...Done.\n");
  EXPECT_EQ(second.status, exit_failure);
  EXPECT_EQ(second.out, banner + "Source Error: Can't open hard.lst.\n\n");
  EXPECT_EQ(second.err, "tagsift: hard.lst: the file is locked by another process\n");
  EXPECT_TRUE(read_file(path) == converted) << "the file is not the one conversion";
}

TEST(binary_install, stages_the_binary_and_the_man_page) {
  temp_dir dir;
  const std::string command = "DESTDIR='" + dir.path() + "' '" TAGSIFT_CMAKE "' --install '" +
                              TAGSIFT_BUILD_DIR "' --prefix /opt/tagsift >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string bin = dir.file("opt/tagsift/bin/tagsift");
  const std::string man = dir.file("opt/tagsift/share/man/man1/tagsift.1");
  EXPECT_EQ(access(bin.c_str(), X_OK), 0) << bin;
  const std::string page = read_file(man);
  EXPECT_NE(page.find(".TH TAGSIFT 1"), std::string::npos) << man;
  EXPECT_NE(page.find("EXIT STATUS"), std::string::npos);
  // The example shows what the command prints.
  EXPECT_NE(page.find("TAGSIFT Version " TAGSIFT_VERSION " \\- stars"), std::string::npos);
  EXPECT_NE(page.find("Converting prog.lst...Done."), std::string::npos);
  // The staged binary is the tool.
  write_file(dir.file("ex.lst"), worked_before);
  launch how = in_dir(dir, {"ex.lst"});
  std::string staged = bin;
  how.binary = staged;
  finished f = run(how, dir);
  EXPECT_EQ(f.status, exit_ok);
  EXPECT_EQ(read_file(dir.file("ex.lst")), worked_after);
}

// The manual's date is the build's, so that it never goes stale; a reproducible build sets it
// through SOURCE_DATE_EPOCH. Only configured, not built, in a folder of its own.
TEST(binary_install, the_manual_page_is_dated_by_the_build) {
  temp_dir dir;
  const std::string command = "SOURCE_DATE_EPOCH=1700000000 '" TAGSIFT_CMAKE
                              "' -S '" TAGSIFT_SOURCE_DIR "' -B '" +
                              dir.file("build") + "' -DTAGSIFT_TESTS=OFF >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string page = read_file(dir.file("build/tagsift.1"));
  EXPECT_EQ(page.substr(0, page.find('\n')),
            ".TH TAGSIFT 1 \"November 2023\" \"tagsift " TAGSIFT_VERSION "\" \"User Commands\"");
}

const std::string help_text =
    "Usage: tagsift [OPTION]... FILE\n"
    "Star the labels of FILE that recur later in it, blank the others, in place.\n"
    "\n"
    "  -n, --dry-run  read FILE and say how many lines would change; change nothing\n"
    "      --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "      --         end the options, so that FILE may begin with '-'\n"
    "\n"
    "Exit status: 0 when the run completed, 1 when it failed, 2 on a usage error.\n"
    "The manual page tagsift(1) gives the rules and every message.\n";
const std::string try_help = "Try 'tagsift --help' for more information.\n";
const std::string usage_text = banner + "Syntax: TAGSIFT FileName.\n\n";

// The options come before the file name; --help and --version print only their own text, an
// unknown option is a usage error on standard error, and no run among them touches a file, not
// even one named as the option. Every kind of command line is read in command_line_test.cpp.
TEST(binary, options_before_the_file_name) {
  temp_dir dir;
  for (const char* name : {"a", "--help", "--foo", "-x"}) write_file(dir.file(name), worked_before);
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } rows[] = {
      {"--help", {"--help"}, exit_ok, help_text, ""},
      {"--version",
       {"--version"},
       exit_ok,
       "tagsift (TAGSIFT) " TAGSIFT_VERSION "\nStars the labels of a listing that recur, blanks "
       "the rest.\n",
       ""},
      {"an unknown long option",
       {"--foo", "a"},
       exit_usage,
       banner,
       "tagsift: unrecognized option '--foo'\n" + try_help},
      {"a long option with a value",
       {"--dry-run=yes", "a"},
       exit_usage,
       banner,
       "tagsift: option '--dry-run' doesn't allow an argument\n" + try_help},
      {"an unknown letter",
       {"-x", "--help"},
       exit_usage,
       banner,
       "tagsift: invalid option -- 'x'\n" + try_help},
      {"an option after the file name is a second name",
       {"a", "--help"},
       exit_usage,
       usage_text,
       "tagsift: extra operand '--help'\ntagsift: options come before the file name\n" + try_help},
  };
  for (const auto& row : rows) {
    finished f = run(in_dir(dir, row.args), dir);
    EXPECT_EQ(f.status, row.status) << row.name;
    EXPECT_EQ(f.out, row.out) << row.name;
    EXPECT_EQ(f.err, row.err) << row.name;
  }
  for (const char* name : {"a", "--help", "--foo", "-x"}) {
    EXPECT_EQ(read_file(dir.file(name)), worked_before) << name << " was touched";
  }
}

// After "--" every argument is the file, and "-" alone is a file name.
TEST(binary, names_that_begin_with_a_dash) {
  temp_dir dir;
  const struct {
    std::vector<std::string> args;
    std::string file;
  } rows[] = {{{"--", "-f"}, "-f"}, {{"-"}, "-"}, {{"--", "--"}, "--"}, {{"--", "-n"}, "-n"}};
  for (const auto& row : rows) {
    write_file(dir.file(row.file), worked_before);
    finished f = run(in_dir(dir, row.args), dir);
    EXPECT_EQ(f.status, exit_ok) << row.file;
    EXPECT_EQ(f.out, banner + "Converting " + row.file + "...Done.\n") << row.file;
    EXPECT_EQ(f.err, "") << row.file;
    EXPECT_EQ(read_file(dir.file(row.file)), worked_after) << row.file;
  }
}

// A dry run reads the file and says what a run would do, leaving the file's bytes and times as
// they were, the access time included: it is set before the modification time, which a read
// would otherwise move on.
TEST(binary, a_dry_run_counts_the_lines_and_leaves_the_file_as_it_was) {
  temp_dir dir;
  // Starred: line 1; blanked: 4, 6 and 7; left: the unfit 2 and 3, the short 5, the blank form
  // over five spaces 8 and the star form equal to the line 9.
  const std::string before = "ABCDE x\nABCDE\nQQQQQ\nQQQQQ\nxy\nVWXYZ z\nABCDE y\n     w\n******\n";
  const std::string after = testing::reference_pass(before).text;
  const std::string path = dir.file("-f");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-n", "--", "-f"}, {"--dry-run", "--", "-f"}}) {
    write_file(path, before);
    const struct timespec times[2] = {{1000000000, 0}, {1000000100, 0}};  // access, modification
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const struct stat was = stat_of(path);
    finished f = run(in_dir(dir, args), dir);
    EXPECT_EQ(f.status, exit_ok) << args[0];
    EXPECT_EQ(f.out, banner +
                         "Checking -f...Done.\n"
                         "1 line(s) would be starred, 3 blanked, 5 left as they are\n"
                         "2 recurring label(s) left unstarred, as no byte lies between label and "
                         "line feed (first on line 2)\n")
        << args[0];
    EXPECT_EQ(f.err, "") << args[0];
    const struct stat now = stat_of(path);  // before the file is read here
    EXPECT_EQ(read_file(path), before) << args[0];
    EXPECT_EQ(now.st_size, was.st_size) << args[0];
    for (const auto& [what, then, later] : {std::tuple("modification", was.st_mtim, now.st_mtim),
                                            std::tuple("change", was.st_ctim, now.st_ctim),
                                            std::tuple("access", was.st_atim, now.st_atim)}) {
      EXPECT_TRUE(then.tv_sec == later.tv_sec && then.tv_nsec == later.tv_nsec)
          << args[0] << ": the " << what << " time moved";
    }
  }
  // The real run does what the dry run said.
  finished f = run(in_dir(dir, {"--", "-f"}), dir);
  EXPECT_EQ(f.status, exit_ok);
  EXPECT_EQ(read_file(path), after);
  EXPECT_EQ(after, "*ABCDEx\nABCDE\nQQQQQ\n     \nxy\n      z\n      y\n     w\n******\n");
}

// A dry run takes the lock as a real run does: a file locked by another is refused the same way
// (a read-only file: refuses_a_read_only_file).
TEST(binary, a_dry_run_is_refused_what_a_run_is_refused) {
  temp_dir dir;
  if (!testing::can_lock_in(dir)) GTEST_SKIP() << "this file system cannot lock files";
  write_file(dir.file("held.lst"), worked_before);
  const int held = open(dir.file("held.lst").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const finished f = run(in_dir(dir, {"-n", "held.lst"}), dir);
  close(held);
  EXPECT_EQ(f.status, exit_failure);
  EXPECT_EQ(f.out, banner + "Source Error: Can't open held.lst.\n\n");
  EXPECT_EQ(f.err, "tagsift: held.lst: the file is locked by another process\n");
}

// A name on standard error shows every byte, but none that a terminal would act on: controls,
// characters that reorder the text and bytes of no UTF-8 character as escapes, a backslash
// doubled (every case: shown_text_test.cpp). Standard output keeps the name as
// typed.
TEST(binary, names_on_standard_error_cannot_drive_the_terminal) {
  temp_dir dir;
  const struct {
    const char* name;
    std::string typed, shown;
  } rows[] = {
      {"escape and line feed", "\x1b[31mred\nx", "\\e[31mred\\nx"},
      {"backslash, tab, carriage return and delete", "a\\b\t\r\x7f", "a\\\\b\\t\\r\\x7f"},
      {"C1 byte alone and as a code point, UTF-8 kept", "\x9b\xc2\x9b\xc3\xa9",
       "\\x9b\\xc2\\x9b\xc3\xa9"},
      {"a right-to-left override",
       "a\xe2\x80\xae"
       "b",
       "a\\xe2\\x80\\xaeb"},
  };
  for (const auto& row : rows) {
    finished f = run(in_dir(dir, {row.typed}), dir);
    EXPECT_EQ(f.status, exit_failure) << row.name;
    EXPECT_EQ(f.out, banner + "Source Error: Can't open " + row.typed + ".\n\n") << row.name;
    EXPECT_EQ(f.err, "tagsift: " + row.shown + ": No such file or directory\n") << row.name;
    f = run(in_dir(dir, {"--" + row.typed}), dir);
    EXPECT_EQ(f.err, "tagsift: unrecognized option '--" + row.shown + "'\n" + try_help) << row.name;
  }
  // The summary of a run that rewrote the file, too.
  const std::string name = "\x1b[2Jf\n";
  write_file(dir.file(name), "ABCDE\nABCDE\n");
  finished f = run(in_dir(dir, {name}), dir);
  EXPECT_EQ(f.status, exit_ok);
  EXPECT_EQ(f.out, banner + "Converting " + name + "...Done.\n");
  EXPECT_EQ(f.err,
            "tagsift: \\e[2Jf\\n: 1 recurring label(s) left unstarred, as no byte lies between "
            "label and line feed (first on line 1)\n");
}

}  // namespace
}  // namespace tagsift
