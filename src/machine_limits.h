// What the process may use of the machine: the CPUs it may run on and the memory it may take.
// Read from the kernel's limits; tested by machine_limits_test.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tagsift {

// The CPUs this process may run on: its affinity mask (as nproc counts it), bounded by a cgroup
// CPU quota when one is set. At least 1.
unsigned usable_cpus();

// The bytes of memory this process may use: the least of the physical memory, the cgroup
// memory limits, RLIMIT_AS and RLIMIT_DATA. 0 when none of them can be read.
std::uint64_t usable_memory();

namespace internal {

// The CPUs that a cgroup v2 `cpu.max` text ("max 100000" or "QUOTA PERIOD") allows, rounded up;
// 0 for no limit or a text that cannot be read.
unsigned cpus_of_quota(const std::string& cpu_max);

// The first line of the file at a path, without its line feed; "" when it cannot be read.
using read_line_fn = std::function<std::string(const std::string& path)>;

// The limits of the cgroups a process is in; 0 where none is set.
struct cgroup_limits {
  std::uint64_t memory = 0;
  unsigned cpus = 0;
};

// The least memory limit and CPU quota set on the process's cgroups or any of their ancestors,
// in the unified (v2) hierarchy and in the v1 memory and cpu controllers alike. Made from the
// texts of /proc/self/cgroup and /proc/self/mountinfo, each hierarchy found where mountinfo
// says it is mounted (or under /sys/fs/cgroup when it does not), and the limit files read
// through read_line.
cgroup_limits limits_of_cgroups(const std::string& proc_cgroup, const std::string& mountinfo,
                                const read_line_fn& read_line);

}  // namespace internal
}  // namespace tagsift
