// Tests of the test launcher itself: it must never wait for a child that is not its own.
#include "launcher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tagsift::testing {
namespace {

TEST(launcher, a_child_that_never_started_reaps_no_other) {
  temp_dir dir;
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    pause();
    _exit(0);
  }
  // With no descriptor to spare, the pipe for a closed standard output cannot be made.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit none = {3, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  launch how = in_dir(dir, {"x"});
  how.close_stdout_pipe = true;
  child ch(how, dir);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  kill(other, SIGKILL);  // ends the other child, so that reaping it would not block
  usleep(20000);
  const finished f = ch.wait(std::chrono::seconds(5));
  EXPECT_FALSE(f.started);
  int status = 0;
  EXPECT_EQ(waitpid(other, &status, 0), other) << "the launcher reaped a child not its own";
}

}  // namespace
}  // namespace tagsift::testing
