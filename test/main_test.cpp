// Tests of the driver: the built binary run on temporary files, with its exact output and exit
// status, and the driver run in-process on files whose reads or writes fail on purpose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "test_files.h"

namespace tagsift {
namespace {

using namespace std::string_literals;
using testing::read_file;
using testing::temp_dir;
using testing::write_file;

// Runs the label tool in two ways and compares its messages, exit status and the file's bytes with
// exact text. The binary tests describe a run in a launch, fork it through child with its output
// redirected to files, and read those back into a finished once it ends. The in-process tests call
// run_tagsift on a fault_disk that makes a chosen read, write or close fail, and capture its
// streams in memory. Runs in one directory share the files .out and .err, so each must be waited
// for before the next starts.
const std::string banner = "\nTAGSIFT Version 1.3 - stars the labels that recur, blanks the rest\n";
// Labels sit in the first five columns. AAAAA and BBBBB each turn up on another line, CCCCC does
// not.
const std::string worked_before = "AAAAA  go BBBBB\nBBBBB  go AAAAA\nCCCCC  go BBBBB\n";
// The star takes column one and pushes the label over one of the two blanks after it, so the line
// keeps its length: "AAAAA  go" becomes "*AAAAA go". CCCCC turns into five blanks, which with the
// two that follow make seven.
const std::string worked_after = "*AAAAA go BBBBB\n*BBBBB go AAAAA\n       go BBBBB\n";

// How to start the binary.
struct launch {
  std::vector<std::string> args;
  std::string cwd;                 // empty: the test's own
  std::string stdout_path;         // empty: a file that is read back
  bool close_stdout_pipe = false;  // stdout is a pipe whose reader has gone
  bool as_nobody = false;          // drop root for the child
  // Used as both the soft and the hard limit; left empty, the child keeps the limit it inherits.
  std::optional<rlim_t> file_size_limit;
  std::string binary = TAGSIFT_BINARY;
};

// The defaults stand when a run times out: status -1, signal 0 and both texts empty, as the output
// is read only after an ending in time.
struct finished {
  bool timed_out = false;
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out, err;
};

// Starting and waiting are separate so that a test can send a signal in between. There is no
// destructor to reap the process, so call wait once for each child.
class child {
 public:
  child(const launch& how, const temp_dir& dir)
      : out_path_(dir.file(".out")), err_path_(dir.file(".err")) {
    int pipe_fds[2] = {-1, -1};
    if (how.close_stdout_pipe && pipe(pipe_fds) != 0) return;
    std::string out = how.stdout_path.empty() ? out_path_ : how.stdout_path;
    pid_ = fork();
    if (pid_ == 0) {
      // Failures from here on leave by _exit, which keeps the forked copy from flushing the test
      // runner's buffers or running its destructors. Status 127 marks a child that never became
      // the binary.
      if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) _exit(127);
      // Opened after the chdir, so a relative stdout_path is taken from how.cwd.
      int o = how.close_stdout_pipe ? pipe_fds[1]
                                    : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) _exit(127);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, STDIN_FILENO);
      if (how.close_stdout_pipe) {
        // A pipe counts as broken only when no read end is open, so the child has to give up its
        // own copy as well as the parent.
        close(pipe_fds[0]);
        signal(SIGPIPE, SIG_DFL);
      }
      // Ignored signals stay ignored across exec. A test runner started with SIGINT or SIGHUP
      // ignored would otherwise pass that on, and the signal tests would see nothing happen.
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
      // The mask of blocked signals is inherited across exec too, so it is emptied.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // SIGQUIT dumps core by default; a zero limit keeps core files out of the test directory.
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (how.file_size_limit) {
        // Exceeding the limit raises SIGXFSZ, which would kill the process. Ignored, and still so
        // after exec, it lets the write fail with EFBIG, the error the test expects to be
        // reported.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {*how.file_size_limit, *how.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
      }
      // The group goes first, since a process that has given up root may no longer change it. Both
      // come after the redirections, so the output files are opened with the parent's rights.
      if (how.as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(127);
      std::vector<char*> argv;
      // execv wants pointers to writable characters, hence the copies. They must stay alive and
      // unmoved while argv points into them, so args is complete before the first pointer is
      // taken.
      std::string binary = how.binary;
      argv.push_back(binary.data());
      std::vector<std::string> args = how.args;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    // Until the parent lets go of the read end, the child's writes still succeed into the pipe's
    // buffer. A child that is quick enough may therefore get its first message out.
    if (how.close_stdout_pipe) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
  }

  pid_t pid() const { return pid_; }

  // Polls every 2 ms instead of blocking, so that a hung binary can be killed at the deadline. The
  // killed process is still reaped, and its output is left unread.
  finished wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    finished f;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0) return f;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        f.timed_out = true;
        return f;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) f.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
    f.out = read_file(out_path_);
    f.err = read_file(err_path_);
    return f;
  }

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
};

// The binary run in dir on these arguments.
launch in_dir(const temp_dir& dir, std::vector<std::string> args) {
  launch how;
  how.args = std::move(args);
  how.cwd = dir.path();
  return how;
}

finished run(const launch& how, const temp_dir& dir) { return child(how, dir).wait(); }

TEST(binary, wrong_argument_count_prints_usage) {
  temp_dir dir;
  write_file(dir.file("a"), worked_before);
  // None, two and three arguments. In the last two "a" is a real file, so the check at the end
  // shows that a usage error stops the run before any rewriting.
  const std::vector<std::vector<std::string>> cases = {{}, {"a", "a"}, {"a", "b", "c"}};
  for (const auto& args : cases) {
    finished f = run(in_dir(dir, args), dir);
    EXPECT_EQ(f.status, exit_usage) << args.size() << " arguments";
    EXPECT_EQ(f.out, banner + "Syntax: TAGSIFT FileName.\n\n") << args.size() << " arguments";
    EXPECT_EQ(f.err, "");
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
  // The percent signs would be garbled if the name were ever used as a format string. The file is
  // empty, which also shows that an empty listing counts as success.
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
    // Opening a fifo for reading normally blocks until a writer appears, and none does here. The
    // short timeout turns such a hang into a test failure.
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
  // An ordinary user needs search permission on the directory to reach the file at all; without it
  // the refusal would come from the directory and not from the 0444 mode.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  write_file(dir.file("ro.lst"), worked_before);
  ASSERT_EQ(chmod(dir.file("ro.lst").c_str(), 0444), 0);
  // Root may write a 0444 file, so as root the binary runs as an ordinary user instead.
  launch how = in_dir(dir, {dir.file("ro.lst")});
  how.as_nobody = geteuid() == 0;
  if (how.as_nobody) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // so that the child can write its output
  }
  finished f = run(how, dir);
  // 127 comes from the child itself, when it cannot change user or when that user may not execute
  // the binary, and says nothing about the tool.
  if (how.as_nobody && f.status == 127) {
    GTEST_SKIP() << "running as root, and the binary cannot be run as an ordinary user here";
  }
  EXPECT_EQ(f.status, exit_failure);
  EXPECT_EQ(f.out, banner + "Source Error: Can't open " + dir.file("ro.lst") + ".\n\n");
  EXPECT_EQ(f.err, "tagsift: " + dir.file("ro.lst") + ": Permission denied\n");
  EXPECT_EQ(read_file(dir.file("ro.lst")), worked_before);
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

// A listing of about `size` bytes whose lines mostly change, for runs that take a while.
std::string big_listing(std::size_t size) {
  std::string s;
  s.reserve(size + 64);
  std::uint64_t x = 12345;
  while (s.size() < size) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const unsigned v = static_cast<unsigned>(x >> 40);
    s += (v & 1) ? "L" + std::to_string(10000 + v % 50000).substr(1) : "     ";
    s += "  LOAD  L" + std::to_string(10000 + (v >> 8) % 50000).substr(1) + ",R1\n";
  }
  return s;
}

// Uses lstat, so a symbolic link is reported as itself and not as its target.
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
  // The undisturbed run gives both the finished text to compare with and the duration by which the
  // signals are spread.
  const auto begin = std::chrono::steady_clock::now();
  finished clean = run(in_dir(dir, {"big.lst"}), dir);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(clean.status, exit_ok);
  const std::string complete = read_file(path);
  ASSERT_NE(complete, original);

  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  int ended_by_signal = 0, untouched = 0, rewritten = 0;
  for (int k = 0; k < 12; ++k) {
    write_file(path, original);
    const int sig = signals[k % 4];
    child ch(in_dir(dir, {"big.lst"}), dir);
    // Steps of a tenth of the measured run: if it took 1 s, k = 3 strikes after 300 ms. With k =
    // 10 and 11 the delay is the full time or more.
    std::this_thread::sleep_for(took * k / 10);
    // The child is not reaped before wait, so its pid cannot have passed to another process even
    // if it has already ended.
    kill(ch.pid(), sig);
    finished f = ch.wait();
    ASSERT_FALSE(f.timed_out);
    const std::string now = read_file(path);
    SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(k) + "/10 of a run");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 32 MiB texts on a failure.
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

// A file whose last label earns the star form, so that the run must grow it by one byte. Longer
// than the run's messages, which a file size limit holds to as well.
const std::string growing =
    "\xFF\xFF\xFF\xFF\xFF  " + std::string(250, 'x') + "\n\xFF\xFF\xFF\xFF\xFF";

TEST(binary, file_size_limit_leaves_the_file_unchanged) {
  temp_dir dir;
  write_file(dir.file("g"), growing);
  launch how = in_dir(dir, {"g"});
  // One byte less than the result needs. The first label could be rewritten within the limit, yet
  // the test demands that it too stays as it was.
  how.file_size_limit = growing.size();
  finished f = run(how, dir);
  EXPECT_EQ(f.status, exit_failure);
  EXPECT_EQ(f.out, banner + "Converting g...\nSource Error: Can't write g.\n\n");
  EXPECT_EQ(f.err, "tagsift: g: File too large; the file is unchanged\n");
  EXPECT_EQ(read_file(dir.file("g")), growing);

  // The same file goes through once the limit is lifted, which shows that nothing else stood in
  // the way.
  how.file_size_limit.reset();
  f = run(how, dir);
  EXPECT_EQ(f.status, exit_ok);
  EXPECT_EQ(read_file(dir.file("g")),
            "*\xFF\xFF\xFF\xFF\xFF " + std::string(250, 'x') + "\n*\xFF\xFF\xFF\xFF\xFF");
}

TEST(binary, full_file_system_leaves_the_file_unchanged) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  temp_dir dir;
  const std::string mnt = dir.file("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  if (std::system(("mount -t tmpfs -o size=16k tmpfs '" + mnt + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
  }
  // Four pages, the whole file system: growing by one byte needs a page there is no room for.
  std::string full(16384 - growing.size(), ' ');
  // Seven blanks give way to seven bytes, a label with room for its star and a line feed, so the
  // size stays at 16384 and the last label occurs earlier as well.
  full.replace(0, 7, "\xFF\xFF\xFF\xFF\xFF \n");
  full += growing;
  write_file(mnt + "/f", full);
  finished f = run(in_dir(dir, {mnt + "/f"}), dir);
  // Read before the umount, which discards what a tmpfs holds. The child's own output lies in dir,
  // outside the small mount, and takes none of its room.
  const std::string after = read_file(mnt + "/f");
  if (std::system(("umount '" + mnt + "'").c_str()) != 0) ADD_FAILURE() << "umount failed";
  if (full.size() != 16384 || f.status == exit_ok) GTEST_SKIP() << "the tmpfs was not full";
  EXPECT_EQ(f.status, exit_failure);
  EXPECT_EQ(f.err, "tagsift: " + mnt + "/f: No space left on device; the file is unchanged\n");
  EXPECT_EQ(after, full);
}

TEST(binary, standard_output_closed_or_full) {
  temp_dir dir;
  write_file(dir.file("ex.lst"), worked_before);
  launch how = in_dir(dir, {"ex.lst"});
  how.close_stdout_pipe = true;
  finished f = run(how, dir);
  // Ended by the broken pipe at its first message, or after the run if the pipe broke late.
  EXPECT_TRUE(f.signal == SIGPIPE || f.status == exit_failure) << f.status << " " << f.signal;
  const std::string after = read_file(dir.file("ex.lst"));
  EXPECT_TRUE(after == worked_before || after == worked_after);

  // The run before may have rewritten the file, so it is put back first.
  write_file(dir.file("ex.lst"), worked_before);
  how.close_stdout_pipe = false;
  // Writing to /dev/full fails with ENOSPC. The listing is still expected to be rewritten in full;
  // only the exit status and the error text tell of the lost messages.
  how.stdout_path = "/dev/full";
  f = run(how, dir);
  EXPECT_EQ(f.status, exit_failure);
  EXPECT_EQ(f.err, "tagsift: standard output: No space left on device\n");
  EXPECT_EQ(read_file(dir.file("ex.lst")), worked_after);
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
    // The same inode with two links shows that the file was rewritten in place; a new file renamed
    // over it would have cut off the hard link.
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
  // A directory is listed in no fixed order. The complete list proves that no temporary file stays
  // behind; .err and .out belong to the child class.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".err", ".out", "f.lst", "hard.lst", "soft.lst"}));
}

TEST(install, stages_the_binary_and_the_man_page) {
  temp_dir dir;
  // CMake puts DESTDIR in front of the prefix, so /opt/tagsift lands inside the temporary
  // directory and the real /opt is not touched. Only standard output is silenced, so errors of the
  // install still show.
  const std::string command = "DESTDIR='" + dir.path() + "' '" TAGSIFT_CMAKE "' --install '" +
                              TAGSIFT_BUILD_DIR "' --prefix /opt/tagsift >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string bin = dir.file("opt/tagsift/bin/tagsift");
  const std::string man = dir.file("opt/tagsift/share/man/man1/tagsift.1");
  EXPECT_EQ(access(bin.c_str(), X_OK), 0) << bin;
  const std::string page = read_file(man);
  EXPECT_NE(page.find(".TH TAGSIFT 1"), std::string::npos) << man;
  EXPECT_NE(page.find("EXIT STATUS"), std::string::npos);
  // The staged binary is the tool.
  write_file(dir.file("ex.lst"), worked_before);
  launch how = in_dir(dir, {"ex.lst"});
  std::string staged = bin;
  how.binary = staged;
  finished f = run(how, dir);
  EXPECT_EQ(f.status, exit_ok);
  EXPECT_EQ(read_file(dir.file("ex.lst")), worked_after);
}

// Output streams in memory for the in-process driver.
class captured {
 public:
  captured() : stream_(open_memstream(&data_, &size_)) {}
  ~captured() {
    // The stream is closed before the buffer is freed, because fclose may still write to it. The
    // buffer comes from open_memstream, which leaves freeing it to the caller.
    std::fclose(stream_);
    std::free(data_);
  }
  std::FILE* stream() { return stream_; }
  std::string text() {
    // data_ and size_ are brought up to date only by a flush or a close; without this they could
    // be stale or still null.
    std::fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  // Declared last, so that the initialisers of data_ and size_ run before open_memstream is given
  // their addresses and do not wipe what it stores there.
  std::FILE* stream_;
};

// A disk of in-memory files whose calls fail as planned.
class fault_disk : public disk_interface {
 public:
  std::unique_ptr<file_io> open(const std::string& path, io_status* status) override {
    auto it = files.find(path);
    if (it == files.end()) {
      *status = ENOENT;
      return nullptr;
    }
    *status = 0;
    return std::make_unique<testing::faulty_file>(it->second, plan);
  }
  // Callers fill files and plan before the run and read the file's content and the call counts
  // from them afterwards. A name not in the map fails with ENOENT.
  std::map<std::string, testing::memory_file> files;
  testing::faults plan;
};

struct in_process {
  int status;
  std::string out, err;
};

in_process run_in_process(fault_disk& disk, const std::string& name, const pass_options& options) {
  captured out, err;
  const char* argv[] = {"tagsift", name.c_str(), nullptr};
  int status = run_tagsift(2, argv, disk, out.stream(), err.stream(), options);
  return {status, out.text(), err.text()};
}

// A listing long enough for many reads and writes with small blocks.
std::string long_listing() {
  std::string s;
  for (int i = 0; i < 60; ++i) {
    s += i % 3 ? "      op  L" : "L";
    s += std::to_string(100 + i % 17);
    s += i % 3 ? "\n" : "  op\n";
  }
  return s + "ABCDE";
}

// The driver run in-process on a file holding `original`, with the given faults planned.
struct faulty_run {
  in_process result;
  testing::faults calls;  // the plan, with the calls counted
  std::string after;      // what the file holds afterwards
};

faulty_run run_with_faults(const std::string& original, const testing::faults& plan,
                           const pass_options& options) {
  fault_disk disk;
  disk.files.emplace("f", testing::memory_file(original));
  disk.plan = plan;
  in_process r = run_in_process(disk, "f", options);
  return {r, disk.plan, disk.files.at("f").data};
}

const pass_options small_blocks{64, 4};

TEST(in_process, every_failing_read_leaves_the_file_unchanged) {
  const std::string original = long_listing();
  for (io_status error : {EIO, ENOMEM}) {
    // Fails the first read, then the second, and so on, with a fresh plan each time. A run that
    // makes fewer than k reads never met its fault, so it must succeed, and the loop ends there.
    for (std::uint64_t k = 1;; ++k) {
      testing::faults plan;
      plan.fail_read = k;
      plan.error = error;
      const faulty_run run = run_with_faults(original, plan, small_blocks);
      const in_process& r = run.result;
      if (run.calls.reads < k) {
        EXPECT_EQ(r.status, exit_ok) << "read " << k;
        EXPECT_GT(k, 20u) << "too few reads to be a test";
        break;
      }
      SCOPED_TRACE("read " + std::to_string(k));
      EXPECT_EQ(r.status, exit_failure);
      EXPECT_EQ(r.out, banner + "Converting f...\nSource Error: Can't read f.\n\n");
      // With no write made, the message must promise an unchanged file, and the bytes must bear
      // that out.
      if (run.calls.writes == 0) {
        EXPECT_EQ(r.err, "tagsift: f: " + describe(error) + "; the file is unchanged\n");
        EXPECT_EQ(run.after, original);
      } else {
        // A read of the writing phase: forms before it are written already.
        EXPECT_EQ(r.err, "tagsift: f: " + describe(error) + "; the file may be partly rewritten\n");
      }
    }
  }
}

TEST(in_process, every_failing_write_is_reported) {
  const std::string original = long_listing();
  // A run without faults supplies the text that the last round, whose planned failure is never
  // reached, has to match.
  const faulty_run clean = run_with_faults(original, {}, small_blocks);
  ASSERT_EQ(clean.result.status, exit_ok);
  for (io_status error : {EIO, ENOSPC}) {
    for (std::uint64_t k = 1;; ++k) {
      testing::faults plan;
      plan.fail_write = k;
      plan.error = error;
      const faulty_run run = run_with_faults(original, plan, small_blocks);
      const in_process& r = run.result;
      if (run.calls.writes < k) {
        EXPECT_EQ(r.status, exit_ok);
        EXPECT_EQ(run.after, clean.after);
        EXPECT_GT(k, 10u) << "too few writes to be a test";
        break;
      }
      SCOPED_TRACE("write " + std::to_string(k));
      EXPECT_EQ(r.status, exit_failure);
      EXPECT_EQ(r.out, banner + "Converting f...\nSource Error: Can't write f.\n\n");
      // rfind with position 0 tests for a prefix. The end of the message is left open, since it
      // depends on how far the writing had come.
      EXPECT_EQ(r.err.rfind("tagsift: f: " + describe(error) + "; the file ", 0), 0u) << r.err;
      // When the very first write fails, nothing can have changed yet; later failures make no such
      // promise.
      if (k == 1) {
        EXPECT_EQ(run.after, original);
      }
    }
  }
}

TEST(in_process, failing_close_is_reported) {
  testing::faults plan;
  // Even with the reads and writes done, an error from close must turn the run into a failure, and
  // the message no longer vouches for the file's content.
  plan.fail_close = EIO;
  const in_process r = run_with_faults(worked_before, plan, {}).result;
  EXPECT_EQ(r.status, exit_failure);
  EXPECT_EQ(r.out, banner + "Converting f...\nSource Error: Can't write f.\n\n");
  EXPECT_EQ(r.err, "tagsift: f: Input/output error; the file may be partly rewritten\n");
}

}  // namespace
}  // namespace tagsift
