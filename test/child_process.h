// Running a function of a test in a child process of its own: for what must not touch the test's
// own process (resource limits, CPU affinity, mount namespaces, signals that end it), and for
// what may hang. The child is killed at its deadline, and when the test itself ends.
#pragma once

#include <chrono>
#include <cstdint>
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

// The address space that a test taking memory by what a limit leaves, or its child, may map
// past what it maps at its start: some four times the most one takes (62 MB, a reading of 9 MiB
// on one thread with the host's budget), and far below the memory of any machine running them.
inline constexpr std::uint64_t limited_child_room = std::uint64_t{256} << 20;

// Lets the calling process map at most `room` bytes more than it maps now, by its soft
// RLIMIT_AS (never above its hard limit): for a test, or the child of one, that takes memory by
// what a limit leaves, so that a misread limit fails the test rather than filling the machine.
// Under the sanitizers the room also holds what they map beside the test's own memory. False when
// the limit cannot be set.
bool limit_address_space(std::uint64_t room);

// run_in_child, with the child's address space limited to `room` bytes past what it maps when it
// starts (limit_address_space). A child whose limit cannot be set says so and exits with 125.
child_end run_in_bounded_child(std::uint64_t room, const std::function<int()>& body,
                               std::chrono::milliseconds deadline = child_deadline);

// Pins the calling process to the first CPU it may run on, for a child that is to see one CPU;
// false when it cannot. Only system calls, so that a child may call it between fork and exec.
bool pin_to_one_cpu();

// In the body of run_in_child: adds text to what the parent gets as child_end::said. Does
// nothing elsewhere.
void say_to_parent(const std::string& text);

}  // namespace tagsift::testing
