// Tests of the readings of a file: which ways plan_labels takes in turn, on how many threads, for
// a file's length, the options and the machine, with no file at all.
#include "reading_plan.h"

#include <gtest/gtest.h>

#include <string>

namespace tagsift::internal {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// The readings in order, one word each: "walk" (the one walk), "walk?" (the one walk that gives
// up on a full table) or "chunksT" (the threaded stage on T threads).
std::string ways_of(const std::vector<reading>& readings) {
  std::string out;
  for (const reading& r : readings) {
    if (!out.empty()) out += ' ';
    switch (r.way) {
      case reading_way::one_walk:
        out += "walk";
        break;
      case reading_way::one_walk_or_full:
        out += "walk?";
        break;
      case reading_way::chunks:
        out += "chunks" + std::to_string(r.threads);
        break;
    }
  }
  return out;
}

machine_limits machine_of(unsigned cpus) {
  machine_limits m;
  m.cpus = cpus;
  m.memory = std::uint64_t{16} << 30;
  return m;
}

TEST(reading_plan, the_ways_in_turn) {
  const struct {
    const char* name;
    std::uint64_t length;
    unsigned cpus;
    unsigned threads;     // of the options
    std::uint64_t chunk;  // of the options
    const char* want;
  } rows[] = {
      {"shorter than a label", 3, 4, 0, 0, "walk"},
      {"a small file on many CPUs", mib, 8, 0, 0, "walk"},
      {"one CPU, a large file", 256 * mib, 1, 0, 0, "walk? chunks1 walk"},
      {"15 CPUs, a large file", 256 * mib, 15, 0, 0, "chunks15 chunks7 chunks3 walk? chunks1 walk"},
      {"12 MiB on 15 CPUs", 12 * mib, 15, 0, 0, "chunks3 walk? chunks1 walk"},
      {"the threads asked for", 256 * mib, 15, 4, 0, "chunks4 chunks2 walk"},
      {"a chunk size asked for", 100, 1, 2, 150, "chunks2 chunks1"},
  };
  for (const auto& row : rows) {
    pass_options options;
    options.machine = machine_of(row.cpus);
    options.threads = row.threads;
    options.chunk_size = row.chunk;
    const std::vector<reading> readings = readings_for(row.length, options);
    EXPECT_EQ(ways_of(readings), row.want) << row.name;
    for (const reading& r : readings) EXPECT_FALSE(r.why.empty()) << row.name;
  }
}

}  // namespace
}  // namespace tagsift::internal
