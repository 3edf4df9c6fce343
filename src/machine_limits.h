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

// What no cgroup memory limit bounds.
inline constexpr std::uint64_t no_memory_bound = ~std::uint64_t{0};

// The bytes this process may still take before a cgroup memory limit is passed: the least, over
// its cgroups and their ancestors that have a limit, of the limit less what the cgroup holds now
// (its usage less the file pages the kernel would drop first). No_memory_bound when no limit is
// set. The kernel does not fail an allocation past such a limit but ends the process, so what is
// taken must be kept within this by the process itself (bounded_memory).
std::uint64_t memory_left();

// What the process may use of the machine, read once for a run: the driver reads it where its
// caller left it at the default, and a test makes its own, so that the way a file is read
// depends on this value alone.
struct machine_limits {
  unsigned cpus = 1;  // usable_cpus()
  // The physical memory, limits aside (they are limit_left's): 0 when unknown.
  std::uint64_t memory = 0;
  // memory_left(): what a cgroup memory limit leaves, which the reading keeps within.
  std::uint64_t memory_left = no_memory_bound;
  // What the tightest of the limits leaves at the moment it is read: a cgroup's (memory_left),
  // RLIMIT_AS less the address space mapped, RLIMIT_DATA less the data mapped. No_memory_bound
  // when no limit is set; physical memory is no limit here.
  std::uint64_t limit_left = no_memory_bound;
  bool operator==(const machine_limits&) const = default;
};

// The machine as this process sees it now.
machine_limits read_machine_limits();

namespace internal {

// The CPUs that a cgroup v2 `cpu.max` text ("max 100000" or "QUOTA PERIOD") allows, rounded up;
// 0 for no limit or a text that cannot be read.
unsigned cpus_of_quota(const std::string& cpu_max);

// The text of the file at a path; "" when it cannot be read.
using read_text_fn = std::function<std::string(const std::string& path)>;

// The limits of the cgroups a process is in; 0 where none is set.
struct cgroup_limits {
  std::uint64_t memory = 0;
  unsigned cpus = 0;
  // The least, over the levels with a memory limit, of what the limit leaves; no_memory_bound
  // where none is set.
  std::uint64_t memory_left = no_memory_bound;
};

// The least memory limit and CPU quota set on the process's cgroups or any of their ancestors,
// in the unified (v2) hierarchy and in the v1 memory and cpu controllers alike. Made from the
// texts of /proc/self/cgroup and /proc/self/mountinfo, each hierarchy found where mountinfo
// says it is mounted (or under /sys/fs/cgroup when it does not), and the limit and usage files
// (memory.current or memory.usage_in_bytes, less the inactive file pages of memory.stat) read
// through read_text.
cgroup_limits limits_of_cgroups(const std::string& proc_cgroup, const std::string& mountinfo,
                                const read_text_fn& read_text);

// The bytes of a "Key:   N kB" line of a /proc/PID/status text (key with its colon); 0 without
// one.
std::uint64_t status_bytes(const std::string& status, const std::string& key);

// What a resource limit of `limit` bytes leaves when `used` of it is taken; no_memory_bound
// where no limit is set (RLIM_INFINITY).
std::uint64_t left_under(std::uint64_t limit, std::uint64_t used);

// What the tightest of the limits leaves (machine_limits::limit_left): the least of a cgroup's
// `memory_left`, an address space limit of `as_limit` bytes less all that is mapped (VmSize of
// a /proc/PID/status text), and a data limit of `data_limit` bytes less the data mapped
// (VmData), the private writable mappings the kernel counts against RLIMIT_DATA. A limit of
// RLIM_INFINITY leaves no_memory_bound.
std::uint64_t tightest_left(std::uint64_t memory_left, const std::string& status,
                            std::uint64_t as_limit, std::uint64_t data_limit);

}  // namespace internal
}  // namespace tagsift
