// The write shield and the names of the signals it holds.
#include "write_shield.h"

#include <pthread.h>

#include <cstdio>
#include <initializer_list>

namespace tagsift {
namespace {

// The signals the shield holds whose default action ends the process, by name; the real-time
// ones are named after SIGRTMIN instead.
constexpr struct {
  int sig;
  const char* name;
} ending_signal_names[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGABRT, "SIGABRT"},
    {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},
    {SIGTERM, "SIGTERM"},     {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},     {SIGIO, "SIGIO"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
};

}  // namespace

// Leaves name untouched when it returns false, which is the answer for signals that by default
// stop the process or are ignored, such as SIGTSTP or SIGCHLD.
bool ending_signal_name(int sig, char (&name)[signal_name_size]) {
  for (const auto& s : ending_signal_names) {
    if (s.sig == sig) {
      std::snprintf(name, sizeof name, "%s", s.name);
      return true;
    }
  }
  if (sig < SIGRTMIN || sig > SIGRTMAX) return false;
  if (sig == SIGRTMIN) {
    std::snprintf(name, sizeof name, "SIGRTMIN");
  } else {
    // With SIGRTMIN at 34, signal 37 becomes "SIGRTMIN+3".
    std::snprintf(name, sizeof name, "SIGRTMIN+%d", sig - SIGRTMIN);
  }
  return true;
}

write_shield::write_shield() {
  sigset_t held;
  sigfillset(&held);
  // The first two cannot be blocked; the rest report faults of the running thread, and blocking
  // one while a fault raises it is undefined.
  for (int sig : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    sigdelset(&held, sig);
  }
  pthread_sigmask(SIG_BLOCK, &held, &before_);
}

// Held signals still pending are delivered here. The mask is per thread, so destroy the shield on
// the thread that made it.
write_shield::~write_shield() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

bool write_shield::ending_signal_pending(char (&name)[signal_name_size]) const {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    // A signal blocked before the shield stays blocked after it, so it would not end the process.
    if (sigismember(&pending, sig) != 1 || sigismember(&before_, sig) != 0) continue;
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0) continue;
    // sa_handler is meaningful only without SA_SIGINFO.
    if ((action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler != SIG_DFL) continue;
    if (ending_signal_name(sig, name)) return true;
  }
  return false;
}

}  // namespace tagsift
