// The child processes of the tests.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tagsift::testing {
namespace {

// The write end of the pipe to the parent, in a child of run_in_child; -1 elsewhere.
int to_parent = -1;

// Appends what the pipe holds now to `said`; false once the pipe is at its end.
bool drain(int fd, std::string* said) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      said->append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;
    }
  }
}

}  // namespace

std::string child_end::describe() const {
  if (!started) return "the child could not be made";
  if (timed_out) return "the child was killed at its deadline";
  if (signal != 0)
    return "ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  return "exited with " + std::to_string(status);
}

void say_to_parent(const std::string& text) {
  for (std::size_t at = 0; to_parent >= 0 && at < text.size();) {
    const ssize_t n = write(to_parent, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
}

bool limit_address_space(std::uint64_t room) {
  // The first count of statm is the pages mapped.
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return false;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  const long page = sysconf(_SC_PAGESIZE);
  struct rlimit limit;
  if (!read || page <= 0 || getrlimit(RLIMIT_AS, &limit) != 0) return false;
  const rlim_t wanted = static_cast<rlim_t>(pages * static_cast<unsigned long long>(page) + room);
  if (limit.rlim_cur == RLIM_INFINITY || wanted < limit.rlim_cur) limit.rlim_cur = wanted;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
  }
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

child_end run_in_bounded_child(std::uint64_t room, const std::function<int()>& body,
                               std::chrono::milliseconds deadline) {
  return run_in_child(
      [&] {
        if (!limit_address_space(room)) {
          say_to_parent("the address space limit could not be set");
          return 125;
        }
        return body();
      },
      deadline);
}

child_end run_in_child(const std::function<int()>& body, std::chrono::milliseconds deadline) {
  child_end end;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return end;
  const pid_t parent = getpid();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return end;
  }
  if (pid == 0) {
    close(pipe_fds[0]);
    // Dies with the parent's thread; a parent gone before this took effect is checked after.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    to_parent = pipe_fds[1];
    int result = 0;
    try {
      result = body();
    } catch (...) {
      std::abort();  // unwinding further would run the rest of the tests in the child too
    }
    std::fflush(nullptr);
    _exit(result);
  }
  close(pipe_fds[1]);
  end.started = true;
  const int from_child = pipe_fds[0];
  fcntl(from_child, F_SETFL, fcntl(from_child, F_GETFL) | O_NONBLOCK);
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The poll's wait is short, since the pipe may end long before the child does, or stay open in
  // a child of the child.
  constexpr int poll_ms = 5;
  bool pipe_open = true;
  int status = 0;
  for (;;) {
    if (pipe_open) {
      pollfd p = {from_child, POLLIN, 0};
      if (poll(&p, 1, poll_ms) > 0) pipe_open = drain(from_child, &end.said);
    } else {
      usleep(poll_ms * 1000);
    }
    const pid_t r = waitpid(pid, &status, WNOHANG | WUNTRACED);
    // A child stopped by a signal (one sent to it by its test, say) is let go on.
    if (r == pid && WIFSTOPPED(status)) {
      kill(pid, SIGCONT);
      continue;
    }
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      close(from_child);
      end.started = false;
      return end;
    }
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      end.timed_out = true;
      break;
    }
  }
  if (pipe_open) drain(from_child, &end.said);
  close(from_child);
  if (end.timed_out) return end;
  if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

bool pin_to_one_cpu() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return false;
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &cpus)) ++first;
  if (first == CPU_SETSIZE) return false;
  CPU_ZERO(&cpus);
  CPU_SET(first, &cpus);
  return sched_setaffinity(0, sizeof cpus, &cpus) == 0;
}

}  // namespace tagsift::testing
