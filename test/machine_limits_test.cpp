// Tests of what the process may use of the machine.
#include "machine_limits.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tagsift {
namespace {

TEST(machine_limits, cpu_quota_texts) {
  const struct {
    const char* text;
    unsigned want;
  } rows[] = {{"max 100000", 0}, {"200000 100000", 2}, {"150000 100000", 2}, {"50000 100000", 1},
              {"", 0},           {"garbage", 0},       {"100000 0", 0},      {"0 100000", 0}};
  for (const auto& row : rows) {
    EXPECT_EQ(internal::cpus_of_quota(row.text), row.want) << '"' << row.text << '"';
  }
}

TEST(machine_limits, cpus_follow_the_affinity_mask) {
  const unsigned all = usable_cpus();
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&set)));
  // In a child pinned to one CPU, one is all there is.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) {
        CPU_SET(c, &one);
        break;
      }
    }
    _exit(sched_setaffinity(0, sizeof one, &one) == 0 && usable_cpus() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(machine_limits, memory_follows_the_address_space_limit) {
  EXPECT_GT(usable_memory(), 0u);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit limit = {rlim_t{3} << 30, RLIM_INFINITY};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = rlim_t{3} << 30;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    _exit(usable_memory() <= (std::uint64_t{3} << 30) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the address space limit cannot be set here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tagsift
