// Tests of the write shield: the names of the signals it tells of, and a signal held back while
// it stands, told once and delivered after it drops.
#include "write_shield.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace tagsift {
namespace {

TEST(write_shield, names_the_signals_whose_default_ends_the_process) {
  const struct {
    const char* name;
    int sig;
    const char* want;  // null: not told of
  } rows[] = {
      {"a terminal's hang-up", SIGHUP, "SIGHUP"},
      {"a termination", SIGTERM, "SIGTERM"},
      {"a file size limit", SIGXFSZ, "SIGXFSZ"},
      {"the first real-time signal", SIGRTMIN, "SIGRTMIN"},
      {"a later real-time signal", SIGRTMIN + 15, "SIGRTMIN+15"},
      {"a child's end, ignored by default", SIGCHLD, nullptr},
      {"a stop from the terminal", SIGTSTP, nullptr},
      {"a kill, never held", SIGKILL, nullptr},
      {"a fault of the process, left to act", SIGSEGV, nullptr},
  };
  for (const auto& row : rows) {
    char name[signal_name_size] = "";
    EXPECT_EQ(ending_signal_name(row.sig, name), row.want != nullptr) << row.name;
    if (row.want) {
      EXPECT_EQ(std::string(name), row.want) << row.name;
    }
  }
}

TEST(write_shield, holds_a_signal_back_and_tells_of_it) {
  // In a child: the signal ends it once the shield drops, after the shield has told of it.
  EXPECT_EXIT(
      {
        bool told = false;
        {
          write_shield shield;
          raise(SIGUSR2);
          char name[signal_name_size] = "";
          told = shield.ending_signal_pending(name) && std::string(name) == "SIGUSR2";
          if (!told) std::_Exit(3);
        }
        std::_Exit(4);  // the signal was not delivered when the shield dropped
      },
      ::testing::KilledBySignal(SIGUSR2), "");
}

}  // namespace
}  // namespace tagsift
