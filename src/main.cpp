// The process entry: the console set up for the run, then the run on the real disk.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver.h"

namespace {

// Opens /dev/null on each of descriptors 0, 1 and 2 that the caller left closed, so that the file
// the run opens can never take one of them and no message can be written into it. Returns 0, or
// the reason one could not be opened.
int open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so the lowest free descriptor is this one.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) return errno;
    if (opened != fd) {
      close(opened);
      return EBADF;
    }
  }
  return 0;
}

// A reader that leaves the pipe of standard output makes the output's writes fail with EPIPE,
// which the run reports as it does a full device, saying whether the file was rewritten. The
// signal would instead end the process without a word, after the file was rewritten.
void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

}  // namespace

int main(int argc, char** argv) {
  if (int e = open_standard_descriptors()) {
    std::fprintf(stderr, "tagsift: /dev/null: %s\n", std::strerror(e));
    return tagsift::exit_failure;
  }
  ignore_broken_pipes();
  // On a terminal every message shows as soon as it is written.
  if (isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IONBF, 0);
  tagsift::posix_disk disk;
  return tagsift::run_tagsift(argc, argv, disk, stdout, stderr);
}
