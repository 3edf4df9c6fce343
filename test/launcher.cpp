// The child-process launcher of the binary tests.
#include "launcher.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "child_process.h"

namespace tagsift::testing {

child::child(const launch& how, const temp_dir& dir)
    : out_path_(dir.file(".out")), err_path_(dir.file(".err")) {
  if (how.stderr_on_terminal) {
    terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) return;
    const char* name = ptsname(terminal_);
    if (!name) return;
    terminal_end_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_end_ < 0) return;
    // Bytes pass as they are written: no line feed becomes a carriage return and line feed.
    struct termios raw;
    if (tcgetattr(terminal_end_, &raw) != 0) return;
    cfmakeraw(&raw);
    if (tcsetattr(terminal_end_, TCSANOW, &raw) != 0) return;
    fcntl(terminal_, F_SETFL, fcntl(terminal_, F_GETFL) | O_NONBLOCK);
  }
  // The pipe's read end is closed before the fork, so that the child never finds a reader.
  int pipe_fds[2] = {-1, -1};
  if (how.close_stdout_pipe) {
    if (pipe(pipe_fds) != 0) return;
    close(pipe_fds[0]);
  }
  // An earlier child's output in the same folder goes first, so that what a test reads while
  // this one runs is this one's.
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
  std::string out = how.stdout_path.empty() ? out_path_ : how.stdout_path;
  pid_ = fork();
  if (pid_ == 0) {
    if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) _exit(127);
    int o = how.close_stdout_pipe ? pipe_fds[1] : open(out.c_str(), how.stdout_flags, 0644);
    int e = how.stderr_on_terminal ? terminal_end_
                                   : open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    if (how.closed_descriptor >= 0) close(how.closed_descriptor);
    // Every signal acts as it would for a command started by a shell (one this process ignores
    // would stay ignored through the exec).
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (how.file_size_limit) {
      struct rlimit limit = {*how.file_size_limit, *how.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (how.on_one_cpu && !pin_to_one_cpu()) _exit(127);
    if (how.as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(127);
    // The binary dies with the test's thread, so that a test killed at its time limit leaves it
    // not running. Set after the change of user, which clears it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(127);
    std::vector<char*> argv;
    std::string binary = how.binary;
    argv.push_back(binary.data());
    std::vector<std::string> args = how.args;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  if (how.close_stdout_pipe) close(pipe_fds[1]);
}

child::~child() {
  if (terminal_ >= 0) close(terminal_);
  if (terminal_end_ >= 0) close(terminal_end_);
}

const std::string& child::terminal_text() {
  char buf[4096];
  ssize_t n;
  while (terminal_ >= 0 && (n = read(terminal_, buf, sizeof buf)) > 0) {
    shown_.append(buf, static_cast<std::size_t>(n));
  }
  return shown_;
}

bool child::ended() const {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  // WNOWAIT leaves the status for wait to collect.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == pid_;
}

bool child::stop() {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
    return false;
  }
  return info.si_code == CLD_STOPPED;
}

void child::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

finished child::wait(std::chrono::seconds timeout) {
  finished f;
  if (pid_ <= 0) {  // waitpid(-1) would reap some other child
    f.started = false;
    return f;
  }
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
  pid_ = -1;
  if (WIFEXITED(status)) f.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
  f.out = read_file(out_path_);
  f.err = terminal_ >= 0 ? terminal_text() : read_file(err_path_);
  return f;
}

launch in_dir(const temp_dir& dir, std::vector<std::string> args) {
  launch how;
  how.args = std::move(args);
  how.cwd = dir.path();
  return how;
}

finished run(const launch& how, const temp_dir& dir) { return child(how, dir).wait(); }

}  // namespace tagsift::testing
