// The machine's limits, from sched_getaffinity, sysconf, getrlimit and the cgroup files.
#include "machine_limits.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tagsift {
namespace {

// The first line of a small file, or "" when it cannot be read.
std::string first_line(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return "";
  char buf[256];
  std::string line;
  if (std::fgets(buf, sizeof buf, f)) line = buf;
  std::fclose(f);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The folder of this process's cgroup in the unified (v2) hierarchy, or "" when there is none.
std::string cgroup_dir() {
  std::FILE* f = std::fopen("/proc/self/cgroup", "re");
  if (!f) return "";
  char buf[512];
  std::string dir;
  while (std::fgets(buf, sizeof buf, f)) {
    std::string line = buf;
    if (line.rfind("0::", 0) == 0) {
      dir = line.substr(3);
      while (!dir.empty() && dir.back() == '\n') dir.pop_back();
      break;
    }
  }
  std::fclose(f);
  return dir.empty() ? "" : "/sys/fs/cgroup" + (dir == "/" ? "" : dir);
}

std::uint64_t parse_bytes(const std::string& text) {
  if (text.empty() || text == "max") return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  return end && *end == '\0' ? v : 0;
}

}  // namespace

namespace internal {

unsigned cpus_of_quota(const std::string& cpu_max) {
  unsigned long long quota = 0, period = 0;
  char word[32] = {};
  if (std::sscanf(cpu_max.c_str(), "%31s %llu", word, &period) != 2 || period == 0) return 0;
  const std::string q = word;
  if (q == "max") return 0;
  char* end = nullptr;
  quota = std::strtoull(q.c_str(), &end, 10);
  if (!end || *end != '\0' || quota == 0) return 0;
  return static_cast<unsigned>((quota + period - 1) / period);
}

}  // namespace internal

unsigned usable_cpus() {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  if (cpus == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  const std::string dir = cgroup_dir();
  if (!dir.empty()) {
    const unsigned quota = internal::cpus_of_quota(first_line(dir + "/cpu.max"));
    if (quota != 0) cpus = std::min(cpus, quota);
  }
  return std::max(cpus, 1u);
}

std::uint64_t usable_memory() {
  std::uint64_t least = 0;
  auto bound = [&least](std::uint64_t limit) {
    if (limit != 0 && (least == 0 || limit < least)) least = limit;
  };
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) bound(static_cast<std::uint64_t>(pages) * page);
  const std::string dir = cgroup_dir();
  if (!dir.empty()) bound(parse_bytes(first_line(dir + "/memory.max")));
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit r;
    if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY) bound(r.rlim_cur);
  }
  return least;
}

}  // namespace tagsift
