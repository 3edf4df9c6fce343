// Tests of the stars kept late: every star kept by any thread set in its chunk's bits, and no
// other; each group's task writing only a run of chunks of its own; the room used again, full to
// its bound and grown, against a plain set.
#include "late_stars.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "buffers.h"
#include "label_plan.h"
#include "worker_pool.h"

namespace tagsift::internal {
namespace {

using line = std::pair<std::uint64_t, std::uint64_t>;  // chunk, ordinal

// Parts of `bits` bits each for the chunks in `with_room` (every chunk when empty).
std::vector<plan_part> parts_for(std::size_t chunks, std::uint64_t bits,
                                 const std::set<std::uint64_t>& with_room = {}) {
  std::vector<plan_part> parts(chunks);
  for (std::uint64_t c = 0; c < chunks; ++c) {
    if (with_room.empty() || with_room.count(c) != 0) {
      EXPECT_TRUE(parts[c].starred.reset(system_memory(), bits));
    }
  }
  return parts;
}

// Whether exactly the lines of `want` are starred, among the first `bits` bits of each part with
// room; names the first line that differs.
std::string differs(const std::vector<plan_part>& parts, std::uint64_t bits,
                    const std::set<line>& want) {
  for (std::uint64_t c = 0; c < parts.size(); ++c) {
    if (parts[c].starred.empty()) continue;
    for (std::uint64_t o = 0; o < bits; ++o) {
      if (parts[c].starred.test(o) != (want.count({c, o}) != 0)) {
        return "chunk " + std::to_string(c) + ", ordinal " + std::to_string(o) +
               (want.count({c, o}) ? " not starred" : " starred");
      }
    }
  }
  return "";
}

void set_all(const late_stars& stars, std::vector<plan_part>& parts) {
  for (std::size_t g = 0; g < stars.groups(); ++g) stars.set(g, parts);
}

// Waves of stars kept on many threads' buckets, as many as the room holds, crowded into one group
// or spread over all, the room kept from wave to wave and grown: every one set, and no other.
TEST(late_stars, sets_every_star_kept_by_any_thread_wave_after_wave) {
  struct row {
    const char* name;
    std::size_t chunks;
    unsigned threads;
    std::uint64_t stars;   // a wave's, and its room
    std::uint64_t spread;  // chunks the stars fall in, from the last back
  };
  const row rows[] = {
      {"one_chunk_one_thread", 1, 1, 5000, 1},
      {"spread_over_many_groups", 300, 15, 20000, 300},
      {"crowded_in_the_last_group", 300, 15, 20000, 2},
      {"one_star_a_bucket", 97, 7, 97 * 7, 97},
      {"fewer_chunks_than_groups", 5, 15, 3000, 5},
  };
  constexpr std::uint64_t bits = 512;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::mt19937_64 rng(7);
    late_stars stars;
    stars.init(r.chunks, 9, r.threads);
    std::vector<plan_part> parts = parts_for(r.chunks, bits);
    std::set<line> want;
    std::uint64_t room = r.stars;
    for (int wave = 0; wave < 4; ++wave, room += room / 2) {
      ASSERT_TRUE(stars.room_for(system_memory(), room));
      EXPECT_EQ(stars.bytes(), stars.bytes_for(room));
      EXPECT_FALSE(stars.pending());
      // A star a line at most, as a merge keeps them; every thread's buckets of every group
      // filled, with as many as the room was made for.
      for (std::uint64_t k = 0; k < room; ++k) {
        const std::uint64_t c = r.chunks - 1 - rng() % r.spread, o = rng() % bits;
        want.insert({c, o});
        stars.keeper_of(static_cast<unsigned>(k % r.threads)).keep(c << 9 | o);
      }
      EXPECT_TRUE(stars.pending());
      set_all(stars, parts);
      stars.clear();
      ASSERT_EQ(differs(parts, bits, want), "") << "wave " << wave;
    }
  }
}

// Each group's task writes the bits of a run of whole chunks, the runs side by side and apart, so
// that no two tasks write one word; references keep to 32 bits where the ordinals take most of
// them, the last line of the last chunk included.
TEST(late_stars, each_group_owns_a_run_of_whole_chunks) {
  struct row {
    const char* name;
    std::size_t chunks;
    unsigned ordinal_bits;
    unsigned threads;
  };
  const row rows[] = {
      {"many_chunks_a_group", 1000, 9, 3},
      {"a_chunk_a_group", 40, 9, 15},
      {"ordinals_of_22_bits", 5000, 22, 1},
      {"ordinals_of_32_bits", 3, 32, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    late_stars stars;
    stars.init(r.chunks, r.ordinal_bits, r.threads);
    const std::uint64_t last = (std::uint64_t{1} << r.ordinal_bits) - 1;
    // The ordinal 0 and the last one of every chunk, where a part has room for that many.
    const bool every_line = r.ordinal_bits <= 9;
    std::set<std::uint64_t> with_room;
    for (std::uint64_t c = 0; c < r.chunks; c += every_line ? 1 : 997) with_room.insert(c);
    with_room.insert(r.chunks - 1);
    const std::uint64_t bits = every_line ? last + 1 : 64;
    ASSERT_TRUE(stars.room_for(system_memory(), 2 * with_room.size()));
    std::set<line> want;
    for (std::uint64_t c : with_room) {
      const std::uint64_t o = every_line ? last : 63;
      stars.keeper_of(static_cast<unsigned>(c % r.threads)).keep(c << r.ordinal_bits);
      stars.keeper_of(static_cast<unsigned>((c + 1) % r.threads)).keep(c << r.ordinal_bits | o);
      want.insert({c, 0});
      want.insert({c, o});
    }
    std::uint64_t next_chunk = 0;  // past the runs of the groups before
    std::set<line> set_so_far;
    for (std::size_t g = 0; g < stars.groups(); ++g) {
      std::vector<plan_part> parts = parts_for(r.chunks, bits, with_room);
      stars.set(g, parts);
      std::uint64_t first = r.chunks, end = 0;
      for (std::uint64_t c : with_room) {
        for (std::uint64_t o : {std::uint64_t{0}, bits - 1}) {
          if (!parts[c].starred.test(o)) continue;
          first = std::min(first, c);
          end = std::max(end, c + 1);
          set_so_far.insert({c, o});
        }
      }
      if (end == 0) continue;
      EXPECT_GE(first, next_chunk) << "group " << g << " writes a chunk of an earlier group";
      next_chunk = end;
    }
    EXPECT_EQ(set_so_far, want);
  }
}

// Kept on every thread of a pool at once and set by group on every thread at once, as the stage
// does (the ThreadSanitizer build runs this).
TEST(late_stars, kept_and_set_on_many_threads_at_once) {
  constexpr std::size_t chunks = 64;
  constexpr std::uint64_t bits = 4096, a_task = 4000, tasks = 40;
  worker_pool pool(8);
  late_stars stars;
  stars.init(chunks, 12, pool.size());
  ASSERT_TRUE(stars.room_for(system_memory(), a_task * tasks));
  std::vector<plan_part> parts = parts_for(chunks, bits);
  pool.run(tasks, [&](std::size_t t, unsigned worker) {
    std::mt19937_64 rng(t);
    late_stars::keeper keeper = stars.keeper_of(worker);
    for (std::uint64_t k = 0; k < a_task; ++k) {
      const std::uint64_t c = rng() % chunks, o = rng() % bits;
      keeper.keep(c << 12 | o);
    }
  });
  pool.run(stars.groups(), [&](std::size_t g, unsigned) { stars.set(g, parts); });
  stars.clear();
  std::set<line> want;
  for (std::uint64_t t = 0; t < tasks; ++t) {
    std::mt19937_64 rng(t);
    for (std::uint64_t k = 0; k < a_task; ++k) {
      const std::uint64_t c = rng() % chunks, o = rng() % bits;
      want.insert({c, o});
    }
  }
  EXPECT_EQ(differs(parts, bits, want), "");
}

}  // namespace
}  // namespace tagsift::internal
