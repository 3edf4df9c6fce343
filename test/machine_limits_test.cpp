// Tests of what the process may use of the machine.
#include "machine_limits.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "buffers.h"
#include "child_process.h"
#include "listings.h"
#include "run_pass.h"
#include "test_files.h"

namespace tagsift {
namespace {

// Each text is a quota and a period. The count is the first over the second, rounded up: 150000 /
// 100000 is 1.5 and gives 2, and 50000 / 100000 gives 1, not 0. The result 0 means no bound, so it
// also answers "max", text that does not parse, a zero period that could not be divided by, and a
// zero quota.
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
// One mount for each v1 controller. The tmpfs line comes first and is no cgroup mount, so it must
// be passed over. The root "/" in the fourth field means that a path from /proc/self/cgroup is
// appended whole to the mount point in the fifth.
const std::string v1_mounts =
    "25 23 0:22 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
    "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:13 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "36 25 0:32 / /sys/fs/cgroup/memory rw,nosuid shared:16 - cgroup cgroup rw,memory\n";
// The unified hierarchy has a mount point of its own here, so its files are looked for under
// /sys/fs/cgroup/unified and not at the top.
const std::string hybrid_mounts =
    v1_mounts + "27 25 0:24 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw\n";
// A container without a cgroup namespace: each mount's root is the container's own cgroup.
const std::string container_v1_mounts =
    "640 635 0:32 /docker/c0 /sys/fs/cgroup/memory ro,nosuid master:16 - cgroup cgroup "
    "rw,memory\n"
    "641 635 0:29 /docker/c0 /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup "
    "rw,cpu,cpuacct\n";
// A host that mounts cpuset before cpu,cpuacct: a controller is known by its own name among a
// mount's options.
const std::string cpuset_first_mounts =
    "25 23 0:22 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
    "31 25 0:27 / /sys/fs/cgroup/cpuset rw,nosuid shared:11 - cgroup cgroup rw,cpuset\n"
    "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:13 - cgroup cgroup "
    "rw,cpu,cpuacct\n";

// What the v1 controllers report where no limit is set.
const std::string v1_none = "9223372036854771712";
// 64 bits wide, so that products such as 600 * mib (629145600, the number in the trees below) are
// not computed as int.
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// Nothing of the real host is read: the two proc texts are given as strings and the limit files
// come from a map, so every kind of host is tested on any machine.
TEST(machine_limits, cgroup_limits_of_each_kind_of_host) {
  using files = std::map<std::string, std::string>;
  const struct {
    const char* name;
    std::string proc_cgroup;
    std::string mountinfo;
    // The full path of each limit file and its contents. A file left out reads as empty, which
    // must count as no limit at that level.
    files tree;
    // The least limit over the process's cgroup and its ancestors, in bytes, or 0 where none is
    // set. The huge v1_none counts as none set.
    std::uint64_t memory;
    // The least quota over its period, rounded up, over the same levels: 250000 / 100000 gives 3.
    // 0 where no level has a quota, as with "max" in v2 or -1 in v1.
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
      {"v1: cpuset mounted before cpu,cpuacct",
       "5:cpuset:/app\n4:cpu,cpuacct:/app\n",
       cpuset_first_mounts,
       {{"/sys/fs/cgroup/cpuset/app/cpu.cfs_quota_us", "100000"},
        {"/sys/fs/cgroup/cpuset/app/cpu.cfs_period_us", "100000"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "300000"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000"}},
       0,
       3},
      {"v1: a quota over a period shorter than the usual",
       "4:cpu,cpuacct:/app\n",
       v1_mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "200000"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "50000"}},
       0,
       4},
      {"hybrid: the least of the two hierarchies' limits",
       "12:memory:/app\n4:cpu,cpuacct:/app\n0::/app\n",
       hybrid_mounts,
       {{"/sys/fs/cgroup/memory/app/memory.limit_in_bytes", "629145600"},
        {"/sys/fs/cgroup/unified/app/memory.max", "536870912"}},
       512 * mib,
       0},
  };
  for (const auto& row : rows) {
    // Stands in for the file system, giving an empty string for a path that is not in the row's
    // tree. It holds the row by reference, so it is used only within this turn of the loop.
    auto read_text = [&row](const std::string& path) {
      const auto found = row.tree.find(path);
      return found == row.tree.end() ? std::string() : found->second;
    };
    // In the row of the v1 ancestor, the own cgroup's quota of -1 sets no bound, and its parent's
    // 100000 over 100000 then gives 1 CPU.
    const internal::cgroup_limits got =
        internal::limits_of_cgroups(row.proc_cgroup, row.mountinfo, read_text);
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
  const testing::child_end end =
      testing::run_in_child([] { return testing::pin_to_one_cpu() && usable_cpus() == 1 ? 0 : 1; });
  EXPECT_TRUE(end.exited_with(0)) << end.describe();
}

// What a limit of the address space or of the data leaves is the limit less what the kernel
// counts against it: all that is mapped (VmSize), or the private writable mappings only
// (VmData), which is what RLIMIT_DATA bounds. The machine read under a limit set a little above
// what is counted sees about that much; a read-only mapping takes from the address space only,
// memory written from both; and the kernel agrees: it maps a little less than what is left, and
// refuses a little more.
TEST(machine_limits, what_the_address_space_and_data_limits_leave) {
  if (testing::under_sanitizers) GTEST_SKIP() << "the sanitizers cannot map memory under the limit";
  constexpr std::uint64_t room = std::uint64_t{256} << 20;
  constexpr std::uint64_t more = std::uint64_t{64} << 20;
  constexpr std::uint64_t slack = std::uint64_t{8} << 20;  // what the reads themselves map
  const struct {
    const char* name;
    int resource;
    const char* counted;  // the line of /proc/self/status that the kernel's count shows
    bool counts_read_only;
  } rows[] = {{"RLIMIT_AS", RLIMIT_AS, "VmSize:", true},
              {"RLIMIT_DATA", RLIMIT_DATA, "VmData:", false}};
  for (const auto& row : rows) {
    const testing::child_end end = testing::run_in_child([&] {
      const std::uint64_t counted =
          internal::status_bytes(testing::read_file("/proc/self/status"), row.counted);
      if (counted == 0) return 3;
      struct rlimit limit;
      if (getrlimit(row.resource, &limit) != 0) return 2;
      limit.rlim_cur = counted + room;
      if (setrlimit(row.resource, &limit) != 0) return 2;
      std::string failed;
      const std::uint64_t before = read_machine_limits().limit_left;
      if (before > room || before + slack < room) failed += " not about the room at first;";
      void* read_only = mmap(nullptr, more, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (read_only == MAP_FAILED) return 4;
      const std::uint64_t after_read_only = read_machine_limits().limit_left;
      const bool took = after_read_only + more <= before + slack;
      const bool kept = after_read_only + slack >= before;
      if (row.counts_read_only ? !took : !kept) {
        failed += row.counts_read_only ? " a read-only mapping not counted;"
                                       : " a read-only mapping counted;";
      }
      std::vector<char> written(more, 1);
      const std::uint64_t after = read_machine_limits().limit_left;
      if (after + more > after_read_only + slack) failed += " memory written not counted;";
      if (after > slack) {
        auto maps = [](std::uint64_t bytes) {
          void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
          if (p == MAP_FAILED) return false;
          munmap(p, bytes);
          return true;
        };
        if (!maps(after - slack)) failed += " the kernel refuses less than is left;";
        if (maps(after + slack)) failed += " the kernel maps more than is left;";
      }
      munmap(read_only, more);
      testing::say_to_parent(failed);
      return failed.empty() && written[12345] == 1 ? 0 : 1;
    });
    if (end.exited_with(2)) GTEST_SKIP() << row.name << " cannot be set here";
    EXPECT_TRUE(end.exited_with(0))
        << row.name << ": " << end.describe() << ";" << end.said << " (3: no " << row.counted
        << " in /proc/self/status, 4: no mapping)";
  }
}

// The counts are in kB and the results in bytes, hence the shifts by 10: 7 kB is 7168. A missing
// line and a count without its unit both give 0, which callers must take as unknown.
TEST(machine_limits, status_lines_in_bytes) {
  const struct {
    const char* name;
    const char* status;
    const char* key;
    std::uint64_t want;
  } rows[] = {
      {"a tab and spaces before the count", "Name:\tx\nVmSize:\t  12345 kB\nVmData:\t 7 kB\n",
       "VmSize:", 12345u << 10},
      {"a later line", "VmSize:\t1 kB\nVmData:\t    7 kB\n", "VmData:", 7u << 10},
      {"no such line", "VmSize:\t1 kB\n", "VmData:", 0},
      {"a count without its unit", "VmSize:\t1\n", "VmSize:", 0},
      {"a key that only begins another", "VmSizeX:\t1 kB\n", "VmSize:", 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(internal::status_bytes(row.status, row.key), row.want) << row.name;
  }
  // An infinite limit stays unbounded whatever is used. A use beyond the limit leaves 0:
  // subtracting 130 from 100 unsigned would wrap to a huge number instead.
  EXPECT_EQ(internal::left_under(RLIM_INFINITY, 5), no_memory_bound);
  EXPECT_EQ(internal::left_under(100, 30), 70u);
  EXPECT_EQ(internal::left_under(100, 130), 0u);
}

// The tightest of the limits: the cgroup's room, the address space limit less all that is
// mapped, the data limit less the data mapped alone.
TEST(machine_limits, what_the_tightest_limit_leaves) {
  const std::string status = "VmSize:\t  409600 kB\nVmData:\t  102400 kB\n";  // 400, 100 MiB
  constexpr std::uint64_t none = RLIM_INFINITY;
  const struct {
    const char* name;
    std::uint64_t memory_left, as_limit, data_limit, want;
  } rows[] = {
      {"no limit", no_memory_bound, none, none, no_memory_bound},
      {"the cgroup's room the least", 32 * mib, 1024 * mib, 1024 * mib, 32 * mib},
      {"the address space limit, less all that is mapped", no_memory_bound, 512 * mib, none,
       112 * mib},
      {"the data limit, less the data mapped alone", no_memory_bound, none, 512 * mib, 412 * mib},
      {"an address space limit passed already", 32 * mib, 300 * mib, none, 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(internal::tightest_left(row.memory_left, status, row.as_limit, row.data_limit),
              row.want)
        << row.name;
  }
}

// What a memory limit leaves: the limit less the cgroup's usage, of which the inactive file
// pages do not count; the least over the levels. The reading, held within it, fails with ENOMEM
// where its fixed needs do not fit, takes fewer threads where they fit only so, and is exact.
TEST(machine_limits, reading_within_what_a_memory_limit_leaves) {
  using files = std::map<std::string, std::string>;
  const std::string v2 = "/sys/fs/cgroup/app/run/", v2_parent = "/sys/fs/cgroup/app/";
  const std::string v1 = "/sys/fs/cgroup/memory/app/run/";
  const struct {
    const char* name;
    std::string proc_cgroup;
    std::string mountinfo;
    files tree;
    std::uint64_t left;
    bool fits;  // the listing's reading on 8 threads, or on fewer, fits in what is left
  } rows[] = {
      {"v2: a limit with nothing used",
       "0::/app/run\n",
       v2_mount,
       {{v2 + "memory.max", "67108864\n"}, {v2 + "memory.current", "0\n"}},
       64 * mib,
       true},
      {"v2: most of the limit used",
       "0::/app/run\n",
       v2_mount,
       {{v2 + "memory.max", "67108864\n"}, {v2 + "memory.current", "62914560\n"}},
       4 * mib,
       false},
      {"v2: used, but most of it inactive file pages",
       "0::/app/run\n",
       v2_mount,
       {{v2 + "memory.max", "67108864\n"},
        {v2 + "memory.current", "62914560\n"},
        {v2 + "memory.stat", "anon 4194304\nactive_file 1048576\ninactive_file 33554432\n"}},
       36 * mib,
       true},
      {"v2: an ancestor with less left than the own cgroup",
       "0::/app/run\n",
       v2_mount,
       {{v2 + "memory.max", "67108864\n"},
        {v2 + "memory.current", "0\n"},
        {v2_parent + "memory.max", "1073741824\n"},
        {v2_parent + "memory.current", "1069547520\n"}},
       4 * mib,
       false},
      {"v2: the own cgroup with less left than its parent",
       "0::/app/run\n",
       v2_mount,
       {{v2 + "memory.max", "536870912\n"},
        {v2 + "memory.current", "419430400\n"},
        {v2_parent + "memory.max", "2147483648\n"},
        {v2_parent + "memory.current", "524288000\n"}},
       112 * mib,
       true},
      {"v2: more used than the limit",
       "0::/app/run\n",
       v2_mount,
       {{v2 + "memory.max", "67108864\n"}, {v2 + "memory.current", "70000000\n"}},
       0,
       false},
      {"v2: no limit, whatever is used",
       "0::/app/run\n",
       v2_mount,
       {{v2 + "memory.max", "max\n"}, {v2 + "memory.current", "70000000\n"}},
       no_memory_bound,
       true},
      {"v1: most of the limit used",
       "12:memory:/app/run\n",
       v1_mounts,
       {{v1 + "memory.limit_in_bytes", "67108864\n"}, {v1 + "memory.usage_in_bytes", "62914560\n"}},
       4 * mib,
       false},
      {"v1: the inactive file pages of the whole subtree",
       "12:memory:/app/run\n",
       v1_mounts,
       {{v1 + "memory.limit_in_bytes", "67108864\n"},
        {v1 + "memory.usage_in_bytes", "62914560\n"},
        {v1 + "memory.stat", "inactive_file 1048576\ntotal_inactive_file 33554432\n"}},
       36 * mib,
       true},
  };
  const testing::listing file = testing::named_later(200000, 50000);
  // The runs take memory by what is read as left: in a child under a limit of its own, so that a
  // limit misread as far larger fails the test, not the machine.
  const testing::child_end end = testing::run_in_bounded_child(testing::limited_child_room, [&] {
    for (const auto& row : rows) {
      auto read_text = [&row](const std::string& path) {
        const auto found = row.tree.find(path);
        return found == row.tree.end() ? std::string() : found->second;
      };
      const std::uint64_t left =
          internal::limits_of_cgroups(row.proc_cgroup, row.mountinfo, read_text).memory_left;
      EXPECT_EQ(left, row.left) << row.name;
      bounded_memory memory(system_memory(), left);
      pass_options options;
      options.threads = 8;
      options.memory = &memory;
      const testing::pass_run got = testing::run_pass(file.input, options);
      if (row.fits) {
        EXPECT_EQ(got.status, 0) << row.name;
        EXPECT_EQ(testing::first_difference(got.text, file.want), "") << row.name;
      } else {
        EXPECT_EQ(got.status, ENOMEM) << row.name;
        EXPECT_EQ(got.text, file.input) << row.name << ": the file changed";
      }
      EXPECT_EQ(memory.held(), 0u) << row.name << ": memory held after the run";
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_TRUE(end.exited_with(0)) << end.describe() << "; " << end.said
                                  << " (the failed checks are printed above)";
}

// The reading reads what the process's own memory limits leave. In a child of a mount namespace
// of its own, a tmpfs over /sys/fs/cgroup holds limit and usage files where the process's
// cgroups are found: the machine read there is held to what the cgroup leaves, and a limit
// nearly used up fails the reading with ENOMEM before anything is taken that the kernel would end
// the process for.
TEST(machine_limits, reading_refuses_what_the_own_cgroups_limit_does_not_leave) {
  const std::string root = "/sys/fs/cgroup/";
  std::vector<std::string> limit_files, usage_files;
  internal::limits_of_cgroups(
      testing::read_file("/proc/self/cgroup"), testing::read_file("/proc/self/mountinfo"),
      [&](const std::string& path) {
        if (path.compare(0, root.size(), root) != 0) return std::string();
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name == "memory.current" || name == "memory.usage_in_bytes") {
          usage_files.push_back(path);
        }
        if (name != "memory.max" && name != "memory.limit_in_bytes") return std::string();
        limit_files.push_back(path);
        return std::string("1");  // a limit, so that the usage beside it is read too
      });
  if (limit_files.empty()) GTEST_SKIP() << "no memory controller under " << root;
  const testing::listing file = testing::named_later(200000, 50000);
  for (const bool nearly_used : {true, false}) {
    const int got = testing::in_private_tmpfs(root, 1 << 20, [&] {
      // The reading takes memory by what it reads as left: under a limit of its own.
      if (!testing::limit_address_space(testing::limited_child_room)) return 5;
      auto put = [](const std::string& path, const std::string& text) {
        for (std::size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at) {
          mkdir(path.substr(0, at).c_str(), 0755);
        }
        testing::write_file(path, text);
      };
      for (const std::string& path : limit_files) put(path, "67108864\n");
      for (const std::string& path : usage_files) put(path, nearly_used ? "62914560\n" : "0\n");
      if (memory_left() != (nearly_used ? 4 : 64) * mib) return 3;
      pass_options options;
      options.threads = 8;
      options.machine = read_machine_limits();
      // The readings weigh their ways by limit_left alone: it holds what the cgroup leaves.
      if (options.machine.limit_left > memory_left()) return 4;
      const testing::pass_run run = testing::run_pass(file.input, options);
      if (nearly_used) return run.status == ENOMEM && run.text == file.input ? 0 : 1;
      return run.status == 0 && run.text == file.want ? 0 : 2;
    });
    if (got == testing::no_tmpfs) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    EXPECT_EQ(got, 0) << (nearly_used ? "4 MiB left" : "64 MiB left")
                      << "; 1: not ENOMEM, 2: not the right result, 3: not what is left, 4: "
                         "the limits read as leaving more than the cgroup, 5: no limit of its own";
  }
}

}  // namespace
}  // namespace tagsift
