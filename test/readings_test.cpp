// Tests of the readings of a file: which ways plan_labels takes in turn, on how many threads and
// with what budget, for a file's length, the options and the machine, with no file at all.
#include "readings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sizes.h"

namespace tagsift::internal {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// The readings in order, one word each: "walk" (the one walk), "walk?" (the one walk that gives
// up on a full table) or "chunksTxW" (the threaded stage on T threads, waves of W chunks).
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
        out += "chunks" + std::to_string(r.threads) + "x" + std::to_string(r.wave_chunks);
        break;
    }
  }
  return out;
}

// A machine of 24 GiB whose limits leave `left` bytes (0: no limit).
machine_limits machine_of(unsigned cpus, std::uint64_t left = 0) {
  machine_limits m;
  m.cpus = cpus;
  m.memory = 24 * gib;
  if (left != 0) m.memory_left = m.limit_left = left;
  return m;
}

// The first reading on the chunks; null when there is none.
const reading* first_on_chunks(const std::vector<reading>& readings) {
  for (const reading& r : readings) {
    if (r.way == reading_way::chunks) return &r;
  }
  return nullptr;
}

TEST(readings, the_ways_in_turn) {
  const struct {
    const char* name;
    std::uint64_t length;
    unsigned cpus;
    std::uint64_t left;   // what the limits leave; 0: none set
    unsigned threads;     // of the options
    std::uint64_t chunk;  // of the options
    const char* want;
  } rows[] = {
      {"shorter than a label", 3, 4, 0, 0, 0, "walk"},
      {"a small file on many CPUs", mib, 8, 0, 0, 0, "walk"},
      {"one CPU, a file whose labels the table holds", 5 * mib, 1, 0, 0, 0, "walk"},
      {"one CPU, a large file", 256 * mib, 1, 0, 0, 0, "walk? chunks1x8 walk"},
      {"15 CPUs, a large file", 256 * mib, 15, 0, 0, 0,
       "chunks15x30 chunks7x14 chunks3x6 chunks1x8 walk"},
      {"12 MiB on 15 CPUs: a thread every 4 MiB", 12 * mib, 15, 0, 0, 0,
       "chunks3x6 chunks1x8 walk"},
      {"15 CPUs, 2 GiB left: as without a limit", 256 * mib, 15, 2 * gib, 0, 0,
       "chunks15x30 chunks7x14 chunks3x6 chunks1x8 walk"},
      {"15 CPUs, 600 MiB left: all threads, in a few rounds", 256 * mib, 15, 600 * mib, 0, 0,
       "chunks15x30 chunks7x14 chunks3x6 chunks1x8 walk"},
      {"15 CPUs, 150 MiB left: fewer threads leave the union more, their stacks of 1 MiB",
       256 * mib, 15, 150 * mib, 0, 0, "chunks7x14 chunks3x6 chunks1x2 walk"},
      {"one CPU, 150 MiB left: one thread's shorter waves", 256 * mib, 1, 150 * mib, 0, 0,
       "walk? chunks1x2 walk"},
      {"15 CPUs, 20 MiB left: no budget holds a wave's lists", 256 * mib, 15, 20 * mib, 0, 0,
       "walk"},
      {"the threads asked for", 256 * mib, 15, 0, 4, 0, "chunks4x8 chunks2x4 walk"},
      {"a chunk size asked for", 100, 1, 0, 2, 150, "chunks2x4 chunks1x8 walk"},
  };
  for (const auto& row : rows) {
    pass_options options;
    options.machine = machine_of(row.cpus, row.left);
    options.threads = row.threads;
    options.chunk_size = row.chunk;
    const std::vector<reading> readings = readings_for(row.length, options);
    EXPECT_EQ(ways_of(readings), row.want) << row.name;
    for (const reading& r : readings) {
      // The options' block of 1 MiB, held to 128 KiB on several threads.
      EXPECT_EQ(r.write_block, r.threads > 1 ? 128 << 10 : mib) << row.name;
      // Under a limit, a budget is never more than the limit leaves.
      if (row.left != 0 && r.way == reading_way::chunks) {
        EXPECT_LT(r.byte_budget, row.left) << row.name;
      }
    }
  }
}

// The reason given for the first reading on the chunks, which a reader of the list sees, ends
// with its budget: in MiB where it is a whole number of them, in bytes where it is not.
TEST(readings, blocks_and_walk_options) {
  // The block each phase takes and the walk's bound, as the options and the threads set them.
  const struct {
    const char* name;
    std::size_t block_size;
    std::size_t max_pending;
    unsigned threads;
    std::size_t want_block;
    std::size_t want_pending;  // of a chunk walk on chunks of 1 MiB
  } rows[] = {
      {"one thread takes the options' block", std::size_t{4} << 20, 0, 1, std::size_t{4} << 20,
       default_max_pending},
      {"threads take smaller blocks", std::size_t{4} << 20, 0, 4, threaded_block,
       default_max_pending},
      {"a block below the least is raised to it", 10, 0, 4, min_block, default_max_pending},
      {"a block past the largest is lowered to it", ~std::size_t{0}, 0, 1, max_block,
       default_max_pending},
      {"a bound that the options set is kept", 4096, 3, 2, 4096, 3},
  };
  for (const auto& row : rows) {
    pass_options options;
    options.block_size = row.block_size;
    options.max_pending = row.max_pending;
    options.chunk_size = mib;
    options.threads = row.threads;
    EXPECT_EQ(io_block(options, row.threads), row.want_block) << row.name;
    const reading chunks = readings_for(64 * mib, options).front();
    EXPECT_EQ(chunks.walk.block_size, row.want_block) << row.name;
    EXPECT_EQ(chunks.write_block, row.want_block) << row.name;
    EXPECT_EQ(chunks.walk.max_pending, row.want_pending) << row.name;
    options.chunk_size = 0;
    options.threads = 1;
    const reading walk = readings_for(64 * mib, options).front();
    ASSERT_EQ(walk.way, reading_way::one_walk) << row.name;
    EXPECT_EQ(walk.walk.max_pending, row.max_pending ? row.max_pending : default_max_pending)
        << row.name;
  }
  // Left to the pass, a chunk larger than the one walk's bound has room for all its labels.
  pass_options options;
  options.chunk_size = 32 * mib;
  EXPECT_GE(readings_for(64 * mib, options).front().walk.max_pending,
            (32 * mib) / (label_width + 1));
}

TEST(readings, says_the_budget_of_a_reading_in_its_unit) {
  const struct {
    const char* name;
    unsigned threads;           // of the options
    std::uint64_t round_bytes;  // of the options
    std::string want;           // the end of the reason
  } rows[] = {
      {"no limit: an eighth of 24 GiB", 0, 0, "rounds of a budget of 3072 MiB"},
      {"a budget of whole MiB asked for", 0, 100 * mib, "rounds of a budget of 100 MiB"},
      {"a budget of bytes asked for", 0, 100 * mib + 1, "rounds of a budget of 104857601 bytes"},
      {"a budget too small for a wave's lists", 4, 1000,
       "the lists of a wave pass the budget of 1000 bytes"},
  };
  for (const auto& row : rows) {
    pass_options options;
    options.machine = machine_of(15);
    options.threads = row.threads;
    options.round_bytes = row.round_bytes;
    const std::vector<reading> readings = readings_for(256 * mib, options);
    const reading* first = first_on_chunks(readings);
    ASSERT_NE(first, nullptr) << row.name;
    EXPECT_TRUE(first->why.ends_with(row.want)) << row.name << ": " << first->why;
  }
}

// More memory never makes the chosen reading costlier, nor more CPUs than one: for every limit
// from 150 MiB to 2 GiB, and none.
TEST(readings, more_memory_or_cpus_never_cost_more) {
  const struct {
    const char* name;
    std::uint64_t length;
  } rows[] = {{"64 MiB", 64 * mib}, {"256 MiB", 256 * mib}, {"1 GiB", gib}};
  for (const auto& row : rows) {
    for (const unsigned cpus : {1u, 2u, 5u, 15u}) {
      std::uint64_t last = ~std::uint64_t{0};
      std::vector<std::uint64_t> lefts;
      for (std::uint64_t left = 150 * mib; left <= 2 * gib; left += 50 * mib) lefts.push_back(left);
      lefts.push_back(0);
      for (const std::uint64_t left : lefts) {
        const std::string where = std::string(row.name) + " on " + std::to_string(cpus) +
                                  " CPUs, " + std::to_string(left / mib) + " MiB left";
        pass_options options;
        options.machine = machine_of(cpus, left);
        const std::vector<reading> readings = readings_for(row.length, options);
        const reading* chosen = first_on_chunks(readings);
        ASSERT_NE(chosen, nullptr) << where;
        EXPECT_LE(chosen->cost, last) << where;
        last = chosen->cost;
        options.machine.cpus = 1;
        const std::vector<reading> on_one = readings_for(row.length, options);
        const reading* alone = first_on_chunks(on_one);
        ASSERT_NE(alone, nullptr) << where;
        EXPECT_LE(chosen->cost, alone->cost) << where;
      }
    }
  }
}

// The budget of every reading on the chunks: without a limit an eighth of the machine's memory;
// under one what it leaves less the fixed needs and a margin of a 32nd, but never more than
// without it, since a loose limit on a small machine would let a run crowd out the rest of it.
TEST(readings, the_budget_follows_the_memory_and_the_limit) {
  const struct {
    const char* name;
    std::uint64_t memory;  // 0: unknown
    std::uint64_t left;    // 0: no limit
    std::uint64_t least, most;
  } rows[] = {
      {"8 GiB, no limit: an eighth", 8 * gib, 0, gib, gib},
      {"8 GiB, a limit that leaves 4 GiB: still an eighth", 8 * gib, 4 * gib, gib, gib},
      {"8 GiB, a limit that leaves 1 GiB: what it leaves less the fixed needs and a margin",
       8 * gib, gib, gib - gib / 32 - 64 * mib, gib - gib / 32},
      {"the memory unknown, a limit that leaves 4 GiB: what it leaves", 0, 4 * gib,
       4 * gib - 4 * gib / 32 - 64 * mib, 4 * gib - 4 * gib / 32},
  };
  for (const auto& row : rows) {
    pass_options options;
    options.machine.cpus = 4;
    options.machine.memory = row.memory;
    if (row.left != 0) options.machine.memory_left = options.machine.limit_left = row.left;
    const std::vector<reading> readings = readings_for(gib, options);
    ASSERT_NE(first_on_chunks(readings), nullptr) << row.name;
    for (const reading& r : readings) {
      if (r.way != reading_way::chunks) continue;
      EXPECT_GE(r.byte_budget, row.least) << row.name << ", " << r.threads << " threads";
      EXPECT_LE(r.byte_budget, row.most) << row.name << ", " << r.threads << " threads";
    }
  }
}

}  // namespace
}  // namespace tagsift::internal
