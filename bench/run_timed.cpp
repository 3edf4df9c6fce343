// Runs a command with its output discarded and prints its wall time in seconds, its peak
// resident set in KiB and the most threads it was seen to run at once. Measured from a small
// process of its own, so that the figure is not that of a large parent's memory image.
#include <fcntl.h>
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

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: run_timed COMMAND [ARG...]\n", stderr);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  if (pid < 0) return 1;
  // The threads, from /proc every quarter of a millisecond while the command runs.
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  long threads = 1;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return 1;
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
  std::printf("%.6f %ld %ld\n", seconds, usage.ru_maxrss, threads);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
