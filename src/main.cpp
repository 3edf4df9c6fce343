// The process entry: the console set up for the run, then the run on the real disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// Signals 32 and 33 end the process by default, but the C library keeps them for its own use
// (cancelling a thread, changing the user IDs of all threads) and leaves them out of every signal
// mask it is given, including those of the threads it starts, so the shield of the writing cannot
// hold them. Nothing here cancels a thread or changes its IDs: they are ignored, through the
// system call, as the library refuses them too. (It gives 33 a handler of its own when it starts
// a thread, which passes over a signal sent from outside.) The call goes round the library, so
// it is made only where the layout of the kernel's sigaction is known; elsewhere the two keep
// their default action, as the manual says. Returns 0, or the reason the kernel refused.
int ignore_library_signals() {
  if constexpr (tagsift::library_signals_ignored) {
    // The kernel's sigaction on 64-bit x86 and Arm: the handler, the flags, the restorer and the
    // mask, of 64 signals.
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      std::uint64_t mask;
    } ignore = {SIG_IGN, 0, nullptr, 0};
    for (int sig : {32, 33}) {
      if (syscall(SYS_rt_sigaction, sig, &ignore, nullptr, sizeof ignore.mask) != 0) return errno;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (int e = open_standard_descriptors()) {
    std::fprintf(stderr, "tagsift: /dev/null: %s\n", std::strerror(e));
    return tagsift::exit_failure;
  }
  ignore_broken_pipes();
  // A run that went on with them at their default action could be ended part way through the
  // writing, where the manual says it cannot: it ends before the file is opened instead.
  if (int e = ignore_library_signals()) {
    std::fprintf(stderr, "tagsift: cannot ignore signals 32 and 33: %s\n", std::strerror(e));
    return tagsift::exit_failure;
  }
  // On a terminal every message shows as soon as it is written.
  if (isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IONBF, 0);
  tagsift::posix_disk disk;
  return tagsift::run_tagsift(argc, argv, disk, stdout, stderr);
}
