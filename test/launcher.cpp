// The child-process launcher of the binary tests.
#include "launcher.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "child_process.h"

namespace tagsift::testing {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t this_arch = 0;  // no write is held: the wait for one says so
#endif

// In the child before its exec: has the kernel hold every pwrite at offset 0 for a listener,
// and sends the listener over `to_parent`. Async-signal-safe. False when the kernel refuses.
bool hold_writes_at_start(int to_parent) {
  if (this_arch == 0) return false;
  // The offset is the call's fourth argument, read as two 32-bit halves, the low one first.
  constexpr std::uint32_t offset_low = offsetof(seccomp_data, args) + 3 * sizeof(std::uint64_t);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pwrite64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset_low),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset_low + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  sock_fprog program = {sizeof code / sizeof code[0], code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const long listener =
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0) return false;
  const int fd = static_cast<int>(listener);
  char byte = 0;
  iovec data = {&byte, 1};
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof fd)] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = room;
  message.msg_controllen = sizeof room;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof fd);
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  const bool sent = sendmsg(to_parent, &message, 0) == 1;
  close(fd);
  return sent;
}

// The descriptor the child sent over `from_child`, or -1 when it sent none.
int listener_from(int from_child) {
  char byte = 0;
  iovec data = {&byte, 1};
  int fd = -1;
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof fd)] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = room;
  message.msg_controllen = sizeof room;
  if (recvmsg(from_child, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

}  // namespace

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
  // Closed on both sides by the exec, so that the parent's read ends when the child sent nothing.
  int hold_fds[2] = {-1, -1};
  if (how.hold_write_at_start && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hold_fds) != 0)
    return;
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
    // Last, so that nothing before the exec meets the filter. A child that cannot be held runs
    // on, and the parent's wait says so.
    if (how.hold_write_at_start) hold_writes_at_start(hold_fds[1]);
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
  if (how.hold_write_at_start) {
    close(hold_fds[1]);
    if (pid_ > 0) listener_ = listener_from(hold_fds[0]);
    close(hold_fds[0]);
  }
}

child::~child() {
  release_held_write();
  if (listener_ >= 0) close(listener_);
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

bool child::wait_for_held_write(std::chrono::seconds timeout) {
  if (listener_ < 0 || holding_) return holding_;
  pollfd ready = {listener_, POLLIN, 0};
  // A listener whose child has ended reports a hang-up.
  const int timeout_ms = static_cast<int>(timeout.count() * 1000);
  if (poll(&ready, 1, timeout_ms) != 1 || (ready.revents & POLLIN) == 0) return false;
  seccomp_notif call{};
  if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) return false;
  held_id_ = call.id;
  holding_ = true;
  return true;
}

void child::release_held_write() {
  if (!holding_) return;
  holding_ = false;
  // A signal that the child handles while its write is held (the C library's own, which no mask
  // blocks) ends the hold, and the write, restarted, is held again under a new id: that one is let
  // go on instead. A child that ended hangs up the listener.
  for (;;) {
    seccomp_notif_resp go_on{};
    go_on.id = held_id_;
    go_on.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &go_on) == 0 || errno != ENOENT) return;
    pollfd ready = {listener_, POLLIN, 0};
    constexpr int restart_wait_ms = 60 * 1000;
    if (poll(&ready, 1, restart_wait_ms) != 1 || (ready.revents & POLLIN) == 0) return;
    seccomp_notif call{};
    if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) return;
    held_id_ = call.id;
  }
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
