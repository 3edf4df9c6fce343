// The shield over the writing phase: every signal that can be held is held back while the file
// is written, and one that would end the process is named once the run has said how it ended.
// Part of the driver. Tested by write_shield_test.cpp, and through driver_test.cpp and
// binary_test.cpp, which send signals in each phase.
#pragma once

#include <signal.h>

#include <cstddef>

namespace tagsift {

// Room for every name: "SIGRTMIN+" and any int.
constexpr std::size_t signal_name_size = sizeof "SIGRTMIN+" + sizeof "-2147483648";

// Writes the name of sig to name and returns true when the shield holds sig and its default action
// ends the process; false for the others, which are ignored or stop the process by default, or
// are never held.
bool ending_signal_name(int sig, char (&name)[signal_name_size]);

// Holds back, while the file is being written, every signal that can be held, and lets a pending
// one take effect once the file is whole again and the run has said how it ended. SIGKILL and
// SIGSTOP cannot be held; the signals that report a fault of the process itself are left to act,
// as holding them back would only hide the fault. The mask is the thread's, so threads started
// inside the shield inherit it. Signals 32 and 33 cannot be held this way; the process entry has
// them ignored.
class write_shield {
 public:
  write_shield();
  ~write_shield();
  write_shield(const write_shield&) = delete;
  write_shield& operator=(const write_shield&) = delete;

  // Whether a signal held back meanwhile ends the process as soon as the shield drops: one the
  // mask from before does not hold either, whose action is the default one (not ignored, as a
  // caller may have set it, nor caught), and whose default action ends the process. Gives the
  // first such signal's name, that of the lowest number, which the kernel delivers first.
  bool ending_signal_pending(char (&name)[signal_name_size]) const;

 private:
  sigset_t before_;
};

}  // namespace tagsift
