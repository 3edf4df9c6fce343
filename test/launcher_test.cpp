// Tests of the test launcher itself: it must never wait for a child that is not its own, and a
// write it holds is held until it is let go.
#include "launcher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

// The run's write at the file's start waits, whatever the time, until the launcher lets it go,
// and the run then ends as it would have; a run that makes no such write ends the wait.
TEST(launcher, a_held_write_waits_until_it_is_let_go) {
  temp_dir dir;
  const std::string path = dir.file("f");
  write_file(path, "AAAAA  go AAAAA\nBBBBB  go\n");
  launch how = in_dir(dir, {"f"});
  how.hold_write_at_start = true;
  child ch(how, dir);
  ASSERT_TRUE(ch.wait_for_held_write(std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ch.ended());
  EXPECT_EQ(read_file(path), "AAAAA  go AAAAA\nBBBBB  go\n");
  ch.release_held_write();
  const finished f = ch.wait();
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(read_file(path), "*AAAAA go AAAAA\n       go\n");

  launch help = in_dir(dir, {"--help"});
  help.hold_write_at_start = true;
  child writes_nothing(help, dir);
  EXPECT_FALSE(writes_nothing.wait_for_held_write(std::chrono::seconds(60)));
  EXPECT_EQ(writes_nothing.wait().status, 0);
}

}  // namespace
}  // namespace tagsift::testing
