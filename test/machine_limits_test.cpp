// Tests of what the process may use of the machine.
#include "machine_limits.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include "child_process.h"
#include "test_files.h"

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

// The mountinfo lines of the hierarchies, as hosts of each kind have them.
const std::string v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
const std::string v1_mounts =
    "25 23 0:22 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
    "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:13 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "36 25 0:32 / /sys/fs/cgroup/memory rw,nosuid shared:16 - cgroup cgroup rw,memory\n";
const std::string hybrid_mounts =
    v1_mounts + "27 25 0:24 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw\n";
// A container without a cgroup namespace: each mount's root is the container's own cgroup.
const std::string container_v1_mounts =
    "640 635 0:32 /docker/c0 /sys/fs/cgroup/memory ro,nosuid master:16 - cgroup cgroup "
    "rw,memory\n"
    "641 635 0:29 /docker/c0 /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup "
    "rw,cpu,cpuacct\n";

// What the v1 controllers report where no limit is set.
const std::string v1_none = "9223372036854771712";
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

TEST(machine_limits, cgroup_limits_of_each_kind_of_host) {
  using files = std::map<std::string, std::string>;
  const struct {
    const char* name;
    std::string proc_cgroup;
    std::string mountinfo;
    files tree;
    std::uint64_t memory;
    unsigned cpus;
  } rows[] = {
      {"v2: the limits of the process's own cgroup",
       "0::/app.slice/run.scope\n",
       v2_mount,
       {{"/sys/fs/cgroup/app.slice/run.scope/memory.max", "629145600"},
        {"/sys/fs/cgroup/app.slice/run.scope/cpu.max", "150000 100000"}},
       600 * mib,
       2},
      {"v2: an ancestor's lower limits",
       "0::/app.slice/run.scope\n",
       v2_mount,
       {{"/sys/fs/cgroup/app.slice/run.scope/memory.max", "max"},
        {"/sys/fs/cgroup/app.slice/run.scope/cpu.max", "max 100000"},
        {"/sys/fs/cgroup/app.slice/memory.max", "536870912"},
        {"/sys/fs/cgroup/app.slice/cpu.max", "300000 100000"}},
       512 * mib,
       3},
      {"v2: no limits", "0::/\n", v2_mount, {}, 0, 0},
      {"v1: the limits of the process's own cgroup",
       "12:memory:/app/run\n4:cpu,cpuacct:/app/run\n1:name=systemd:/app/run\n",
       v1_mounts,
       {{"/sys/fs/cgroup/memory/app/run/memory.limit_in_bytes", "629145600"},
        {"/sys/fs/cgroup/memory/app/memory.limit_in_bytes", v1_none},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", v1_none},
        {"/sys/fs/cgroup/cpu,cpuacct/app/run/cpu.cfs_quota_us", "250000"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/run/cpu.cfs_period_us", "100000"}},
       600 * mib,
       3},
      {"v1: an ancestor's lower limits",
       "12:memory:/app/run\n4:cpu,cpuacct:/app/run\n",
       v1_mounts,
       {{"/sys/fs/cgroup/memory/app/run/memory.limit_in_bytes", v1_none},
        {"/sys/fs/cgroup/memory/app/memory.limit_in_bytes", "536870912"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/run/cpu.cfs_quota_us", "-1"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/run/cpu.cfs_period_us", "100000"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "100000"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000"}},
       512 * mib,
       1},
      {"v1: no limits",
       "12:memory:/\n4:cpu,cpuacct:/\n",
       v1_mounts,
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", v1_none},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000"}},
       0,
       0},
      {"v1 in a container: the mount's root is the cgroup",
       "12:memory:/docker/c0\n4:cpu,cpuacct:/docker/c0\n",
       container_v1_mounts,
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "629145600"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000"}},
       600 * mib,
       2},
      {"v1 with no mountinfo: the controllers under /sys/fs/cgroup",
       "12:memory:/app\n4:cpu,cpuacct:/app\n",
       "",
       {{"/sys/fs/cgroup/memory/app/memory.limit_in_bytes", "629145600"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "200000"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000"}},
       600 * mib,
       2},
      {"hybrid: the v1 controllers' limits beside a unified hierarchy without them",
       "12:memory:/app/run\n4:cpu,cpuacct:/app/run\n0::/app/run\n",
       hybrid_mounts,
       {{"/sys/fs/cgroup/memory/app/memory.limit_in_bytes", "629145600"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/run/cpu.cfs_quota_us", "200000"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/run/cpu.cfs_period_us", "100000"}},
       600 * mib,
       2},
      {"hybrid: the least of the two hierarchies' limits",
       "12:memory:/app\n4:cpu,cpuacct:/app\n0::/app\n",
       hybrid_mounts,
       {{"/sys/fs/cgroup/memory/app/memory.limit_in_bytes", "629145600"},
        {"/sys/fs/cgroup/unified/app/memory.max", "536870912"}},
       512 * mib,
       0},
  };
  for (const auto& row : rows) {
    auto read_line = [&row](const std::string& path) {
      const auto found = row.tree.find(path);
      return found == row.tree.end() ? std::string() : found->second;
    };
    const internal::cgroup_limits got =
        internal::limits_of_cgroups(row.proc_cgroup, row.mountinfo, read_line);
    EXPECT_EQ(got.memory, row.memory) << row.name;
    EXPECT_EQ(got.cpus, row.cpus) << row.name;
  }
}

TEST(machine_limits, cpus_follow_the_affinity_mask) {
  const unsigned all = usable_cpus();
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&set)));
  // In a child pinned to one CPU, one is all there is.
  const testing::child_end end = testing::run_in_child([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) {
        CPU_SET(c, &one);
        break;
      }
    }
    return sched_setaffinity(0, sizeof one, &one) == 0 && usable_cpus() == 1 ? 0 : 1;
  });
  EXPECT_TRUE(end.exited_with(0)) << end.describe();
}

TEST(machine_limits, memory_follows_the_address_space_limit) {
  EXPECT_GT(usable_memory(), 0u);
  if (testing::under_sanitizers) GTEST_SKIP() << "the sanitizers cannot map memory under the limit";
  const testing::child_end end = testing::run_in_child([] {
    struct rlimit limit = {rlim_t{3} << 30, RLIM_INFINITY};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = rlim_t{3} << 30;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    return usable_memory() <= (std::uint64_t{3} << 30) ? 0 : 1;
  });
  if (end.exited_with(2)) GTEST_SKIP() << "the address space limit cannot be set here";
  EXPECT_TRUE(end.exited_with(0)) << end.describe();
}

}  // namespace
}  // namespace tagsift
