// What the process may use of the machine: the CPUs it may run on and the memory it may take.
// Read from the kernel's limits; tested by machine_limits_test.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace tagsift {

// The CPUs this process may run on: its affinity mask (as nproc counts it), bounded by a cgroup
// CPU quota when one is set. At least 1.
unsigned usable_cpus();

// The bytes of memory this process may use: the least of the physical memory, the cgroup's
// memory limit, RLIMIT_AS and RLIMIT_DATA. 0 when none of them can be read.
std::uint64_t usable_memory();

namespace internal {

// The CPUs that a cgroup v2 `cpu.max` text ("max 100000" or "QUOTA PERIOD") allows, rounded up;
// 0 for no limit or a text that cannot be read.
unsigned cpus_of_quota(const std::string& cpu_max);

}  // namespace internal
}  // namespace tagsift
