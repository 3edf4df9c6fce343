// Runs a command with its output discarded and prints its wall time in seconds, its peak
// resident set in KiB, the most threads it was seen to run at once and the bytes its reads
// returned (rchar of /proc/PID/io: page cache hits and the zeros of holes included). Measured
// from a small process of its own, so that the figure is not that of a large parent's memory
// image.
//
//   run_timed [--warm BYTES] [--address-space BYTES] COMMAND [ARG...]
//
// --warm touches and frees that much memory first, outside the timed span: on a virtual machine
// that hands freed memory back to its host, a run that follows one that freed a lot would
// otherwise pay for the zeroing of fresh pages (about a second a GB). --address-space runs the
// command under that RLIMIT_AS.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int usage() {
  std::fputs("usage: run_timed [--warm BYTES] [--address-space BYTES] COMMAND [ARG...]\n", stderr);
  return 2;
}

// Maps `bytes` of fresh memory, writes a byte of every page and gives it back.
bool warm(std::size_t bytes) {
  if (bytes == 0) return true;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const long page = sysconf(_SC_PAGESIZE);
  for (std::size_t at = 0; at < bytes; at += static_cast<std::size_t>(page)) {
    static_cast<volatile char*>(p)[at] = 1;
  }
  munmap(p, bytes);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t warm_bytes = 0;
  rlim_t address_space = RLIM_INFINITY;
  int first = 1;
  while (first + 1 < argc && argv[first][0] == '-') {
    const std::string option = argv[first];
    const unsigned long long value = std::strtoull(argv[first + 1], nullptr, 10);
    if (option == "--warm") {
      warm_bytes = static_cast<std::size_t>(value);
    } else if (option == "--address-space") {
      address_space = static_cast<rlim_t>(value);
    } else {
      return usage();
    }
    first += 2;
  }
  if (first >= argc) return usage();
  if (!warm(warm_bytes)) {
    std::perror("run_timed: warming memory");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    if (address_space != RLIM_INFINITY) {
      const rlimit limit{address_space, address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    execv(argv[first], argv + first);
    _exit(127);
  }
  if (pid < 0) return 1;
  // The threads, from /proc every quarter of a millisecond while the command runs.
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  long threads = 1;
  for (;;) {
    // Left a zombie (WNOWAIT) once it ends, so that its read count can still be read.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return 1;
    if (info.si_pid == pid) break;
    if (std::FILE* f = std::fopen(status_path.c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Threads:", 8) == 0)
          threads = std::max(threads, std::atol(line + 8));
      }
      std::fclose(f);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unsigned long long read_chars = 0;
  if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "rchar:", 6) == 0) read_chars = std::strtoull(line + 6, nullptr, 10);
    }
    std::fclose(f);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  std::printf("%.6f %ld %ld %llu\n", seconds, usage.ru_maxrss, threads, read_chars);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
