// The machine's limits, from sched_getaffinity, sysconf, getrlimit and the cgroup files of
// both hierarchies.
#include "machine_limits.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tagsift {
namespace {

// A v1 controller without a limit reports its largest count of pages in bytes
// (9223372036854771712 with 4 KiB pages); no limit that is set comes near this.
constexpr std::uint64_t v1_no_limit = std::uint64_t{1} << 62;
// Where the cgroup hierarchies are mounted when mountinfo does not say.
const char* const cgroup_root = "/sys/fs/cgroup";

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

// The whole of a small file, or "" when it cannot be read.
std::string whole_text(const char* path) {
  std::FILE* f = std::fopen(path, "re");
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
std::uint64_t limit_bytes(const std::string& text) {
  if (text.empty() || text == "max") return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (!end || *end != '\0' || v >= v1_no_limit) return 0;
  return v;
}

// The CPUs a v1 quota and period allow, rounded up; 0 for no quota (-1) or texts that are no
// numbers.
unsigned cpus_of_v1_quota(const std::string& quota_text, const std::string& period_text) {
  char* end = nullptr;
  const long long quota = std::strtoll(quota_text.c_str(), &end, 10);
  if (quota_text.empty() || !end || *end != '\0' || quota <= 0) return 0;
  return internal::cpus_of_quota(quota_text + " " + period_text);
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
                                const read_line_fn& read_line) {
  cgroup_limits least;
  auto bound_memory = [&least](std::uint64_t limit) { keep_least(&least.memory, limit); };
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
        bound_memory(limit_bytes(read_line(dir + "/memory.max")));
        bound_cpus(cpus_of_quota(read_line(dir + "/cpu.max")));
      });
      continue;
    }
    const std::string fallback = std::string(cgroup_root) + "/" + controllers;
    if (has_word(controllers, "memory")) {
      const std::string folder = cgroup_folder(mountinfo, "memory", fallback, path, &mount);
      if (!folder.empty()) {
        each_level(folder, mount, [&](const std::string& dir) {
          bound_memory(limit_bytes(read_line(dir + "/memory.limit_in_bytes")));
        });
      }
    }
    if (has_word(controllers, "cpu")) {
      const std::string folder = cgroup_folder(mountinfo, "cpu", fallback, path, &mount);
      if (!folder.empty()) {
        each_level(folder, mount, [&](const std::string& dir) {
          bound_cpus(cpus_of_v1_quota(read_line(dir + "/cpu.cfs_quota_us"),
                                      read_line(dir + "/cpu.cfs_period_us")));
        });
      }
    }
  }
  return least;
}

}  // namespace internal

namespace {

internal::cgroup_limits this_process_cgroups() {
  return internal::limits_of_cgroups(whole_text("/proc/self/cgroup"),
                                     whole_text("/proc/self/mountinfo"), first_line);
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

std::uint64_t usable_memory() {
  std::uint64_t least = 0;
  auto bound = [&least](std::uint64_t limit) { keep_least(&least, limit); };
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) bound(static_cast<std::uint64_t>(pages) * page);
  bound(this_process_cgroups().memory);
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit r;
    if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY) bound(r.rlim_cur);
  }
  return least;
}

}  // namespace tagsift
