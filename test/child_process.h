// Running a function of a test in a child process of its own: for what must not touch the test's
// own process (resource limits, CPU affinity, mount namespaces, signals that end it), and for
// what may hang. The child is killed at its deadline, and when the test itself ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tagsift::testing {

// How long a child may take unless its test says otherwise: far above what any test's child
// takes, even several times slower under the sanitizers, and below the time limit the build
// gives each test, so that a hung child ends as a failure of its own test, which then still
// reports it.
inline constexpr std::chrono::seconds child_deadline{120};

// How a child ended.
struct child_end {
  bool started = false;    // false: the child could not be made
  bool timed_out = false;  // killed at its deadline
  int status = -1;         // its exit status, or -1 when it did not exit
  int signal = 0;          // the signal that ended it, or 0
  std::string said;        // what the child passed to say_to_parent

  // Whether the child exited with this status.
  bool exited_with(int code) const { return status == code; }
  // How it ended, in words, for the message of a failed check.
  std::string describe() const;
};

// Runs body in a forked child whose exit status is what body returns (0 to 255), and waits for
// it; a child that a signal stops is continued, and past `deadline` the child is killed with
// SIGKILL and timed_out set. The child also dies
// with the thread that started it, so that a test killed at its time limit leaves no child. Only
// this child is waited for. What stdio holds is flushed first, so that nothing is written twice.
// body runs in a copy of the process with only the calling thread: it must not count on other
// threads of the test. The checks of gtest made in body print there but count in the child
// only, so body returns what the parent is to check (::testing::Test::HasFailure(), say). An
// exception that escapes body aborts the child, which never returns into the test.
child_end run_in_child(const std::function<int()>& body,
                       std::chrono::milliseconds deadline = child_deadline);

// In the body of run_in_child: adds text to what the parent gets as child_end::said. Does
// nothing elsewhere.
void say_to_parent(const std::string& text);

}  // namespace tagsift::testing
