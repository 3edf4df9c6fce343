// The machine's limits, from sched_getaffinity, sysconf, getrlimit and the cgroup files of
// both hierarchies.
#include "machine_limits.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tagsift {
namespace {

// A v1 controller without a limit reports its largest count of pages in bytes
// (9223372036854771712 with 4 KiB pages); no limit that is set comes near this.
constexpr std::uint64_t v1_no_limit = std::uint64_t{1} << 62;
// Where the cgroup hierarchies are mounted when mountinfo does not say.
const char* const cgroup_root = "/sys/fs/cgroup";

// The first line of a text, without its line feed.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The whole of a small file, or "" when it cannot be read.
std::string whole_text(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return "";
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(by, from)) != std::string::npos; from = at + 1) {
    out.push_back(text.substr(from, at - from));
  }
  out.push_back(text.substr(from));
  return out;
}

bool has_word(const std::string& list, const std::string& word) {
  for (const std::string& w : split(list, ',')) {
    if (w == word) return true;
  }
  return false;
}

// A limit in bytes; 0 for "max", a v1 value meaning no limit, or a text that is no number.
std::uint64_t limit_bytes(const std::string& file_text) {
  const std::string text = first_line(file_text);
  if (text.empty() || text == "max") return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (!end || *end != '\0' || v >= v1_no_limit) return 0;
  return v;
}

// The CPUs a v1 quota and period allow, rounded up; 0 for no quota (-1) or texts that are no
// numbers.
unsigned cpus_of_v1_quota(const std::string& quota_file, const std::string& period_file) {
  const std::string quota_text = first_line(quota_file);
  char* end = nullptr;
  const long long quota = std::strtoll(quota_text.c_str(), &end, 10);
  if (quota_text.empty() || !end || *end != '\0' || quota <= 0) return 0;
  return internal::cpus_of_quota(quota_text + " " + first_line(period_file));
}

// The count after `key` on its line of a memory.stat text ("key count" lines); 0 without one.
std::uint64_t stat_count(const std::string& stat, const std::string& key) {
  for (const std::string& line : split(stat, '\n')) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ' ') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// What a limit leaves of a cgroup's memory: the limit less its usage, of which the inactive
// file pages do not count, since the kernel drops them before it ends a process. A usage that
// cannot be read counts as none.
std::uint64_t left_of(std::uint64_t limit, const std::string& usage_file,
                      std::uint64_t inactive_file) {
  const std::string text = first_line(usage_file);
  char* end = nullptr;
  std::uint64_t usage = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || !end || *end != '\0') usage = 0;
  usage -= std::min(usage, inactive_file);
  return limit - std::min(limit, usage);
}

// The folder of a hierarchy where the process's cgroup is: the hierarchy's mount (cgroup2, or
// cgroup with `controller` among its options) joined with the cgroup's path below the mount's
// root. "" when the cgroup lies outside every mount of the hierarchy.
std::string cgroup_folder(const std::string& mountinfo, const std::string& controller,
                          const std::string& fallback, std::string path, std::string* mount) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  bool mounted = false;
  for (const std::string& line : split(mountinfo, '\n')) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER_OPTIONS
    const std::vector<std::string> f = split(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || f.end() - dash < 4) continue;
    const std::string& fstype = dash[1];
    if (controller.empty() ? fstype != "cgroup2"
                           : fstype != "cgroup" || !has_word(dash[3], controller)) {
      continue;
    }
    mounted = true;
    std::string root = f[3];
    if (root == "/") root.clear();
    if (path.compare(0, root.size(), root) != 0 ||
        (path.size() > root.size() && path[root.size()] != '/')) {
      continue;
    }
    *mount = f[4];
    return f[4] + (path == "/" ? "" : path.substr(root.size()));
  }
  if (mounted) return "";
  *mount = fallback;
  return fallback + (path == "/" ? "" : path);
}

// Lowers *least to limit, where limit is set (not 0) and *least is not (0) or is larger.
template <typename T>
void keep_least(T* least, T limit) {
  if (limit != 0 && (*least == 0 || limit < *least)) *least = limit;
}

// Calls visit(folder) for a cgroup's folder and each of its ancestors up to the mount.
template <typename Visit>
void each_level(std::string folder, const std::string& mount, Visit&& visit) {
  while (folder.size() > mount.size()) {
    visit(folder);
    folder.erase(folder.rfind('/'));
  }
  visit(mount);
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

cgroup_limits limits_of_cgroups(const std::string& proc_cgroup, const std::string& mountinfo,
                                const read_text_fn& read_text) {
  cgroup_limits least;
  // A level's limit and what it leaves, from the names of its usage file and of its count of
  // inactive file pages in memory.stat.
  auto bound_memory_at = [&](const std::string& dir, const std::string& limit_file,
                             const std::string& usage_file, const std::string& inactive_key) {
    const std::uint64_t limit = limit_bytes(read_text(dir + "/" + limit_file));
    if (limit == 0) return;
    keep_least(&least.memory, limit);
    const std::uint64_t inactive = stat_count(read_text(dir + "/memory.stat"), inactive_key);
    least.memory_left =
        std::min(least.memory_left, left_of(limit, read_text(dir + "/" + usage_file), inactive));
  };
  auto bound_cpus = [&least](unsigned cpus) { keep_least(&least.cpus, cpus); };
  for (const std::string& line : split(proc_cgroup, '\n')) {
    // ID:CONTROLLERS:PATH; the unified hierarchy's line is "0::PATH".
    const std::size_t c1 = line.find(':');
    const std::size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string id = line.substr(0, c1);
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string path = line.substr(c2 + 1);
    if (path.empty() || path[0] != '/') continue;
    std::string mount;
    if (id == "0" && controllers.empty()) {
      const std::string folder = cgroup_folder(mountinfo, "", cgroup_root, path, &mount);
      if (folder.empty()) continue;
      each_level(folder, mount, [&](const std::string& dir) {
        bound_memory_at(dir, "memory.max", "memory.current", "inactive_file");
        bound_cpus(cpus_of_quota(first_line(read_text(dir + "/cpu.max"))));
      });
      continue;
    }
    const std::string fallback = std::string(cgroup_root) + "/" + controllers;
    if (has_word(controllers, "memory")) {
      const std::string folder = cgroup_folder(mountinfo, "memory", fallback, path, &mount);
      if (!folder.empty()) {
        each_level(folder, mount, [&](const std::string& dir) {
          bound_memory_at(dir, "memory.limit_in_bytes", "memory.usage_in_bytes",
                          "total_inactive_file");
        });
      }
    }
    if (has_word(controllers, "cpu")) {
      const std::string folder = cgroup_folder(mountinfo, "cpu", fallback, path, &mount);
      if (!folder.empty()) {
        each_level(folder, mount, [&](const std::string& dir) {
          bound_cpus(cpus_of_v1_quota(read_text(dir + "/cpu.cfs_quota_us"),
                                      read_text(dir + "/cpu.cfs_period_us")));
        });
      }
    }
  }
  return least;
}

std::uint64_t status_bytes(const std::string& status, const std::string& key) {
  for (const std::string& line : split(status, '\n')) {
    if (line.compare(0, key.size(), key) != 0) continue;
    char* end = nullptr;
    const unsigned long long kib = std::strtoull(line.c_str() + key.size(), &end, 10);
    while (end && *end == ' ') ++end;
    if (!end || std::strncmp(end, "kB", 2) != 0) return 0;
    return static_cast<std::uint64_t>(kib) << 10;
  }
  return 0;
}

std::uint64_t left_under(std::uint64_t limit, std::uint64_t used) {
  if (limit == RLIM_INFINITY) return no_memory_bound;
  return limit - std::min(limit, used);
}

std::uint64_t tightest_left(std::uint64_t memory_left, const std::string& status,
                            std::uint64_t as_limit, std::uint64_t data_limit) {
  return std::min({memory_left, left_under(as_limit, status_bytes(status, "VmSize:")),
                   left_under(data_limit, status_bytes(status, "VmData:"))});
}

}  // namespace internal

namespace {

internal::cgroup_limits this_process_cgroups() {
  return internal::limits_of_cgroups(whole_text("/proc/self/cgroup"),
                                     whole_text("/proc/self/mountinfo"), whole_text);
}

}  // namespace

unsigned usable_cpus() {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  if (cpus == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  const unsigned quota = this_process_cgroups().cpus;
  if (quota != 0) cpus = std::min(cpus, quota);
  return std::max(cpus, 1u);
}

std::uint64_t memory_left() { return this_process_cgroups().memory_left; }

machine_limits read_machine_limits() {
  machine_limits m;
  m.cpus = usable_cpus();
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) m.memory = static_cast<std::uint64_t>(pages) * page;
  m.memory_left = memory_left();
  auto soft_limit = [](int resource) -> std::uint64_t {
    struct rlimit r;
    return getrlimit(resource, &r) == 0 ? r.rlim_cur : RLIM_INFINITY;
  };
  m.limit_left = internal::tightest_left(m.memory_left, whole_text("/proc/self/status"),
                                         soft_limit(RLIMIT_AS), soft_limit(RLIMIT_DATA));
  return m;
}

}  // namespace tagsift
