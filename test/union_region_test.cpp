// Tests of the union's region against a plain map: across waves of exchanges, growth to
// capacities small and large, narrowing, references at the limit of their bits, and keys crowded
// into one partition or a narrow range of its tags.
#include "union_region.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_files.h"

namespace tagsift::internal {
namespace {

// A partition and a tag together must lose nothing of a key, because the tests below hand the
// region only that pair. The hash picks the partition with the tag's help, and key_of_tag has to
// undo both steps.
TEST(union_region, a_key_comes_back_from_its_partition_and_tag) {
  std::mt19937_64 rng(5);
  // Edge keys come first: no bits, the whole mask, only bits 32 to 39, only the low 32 bits, and a
  // mixed pattern. Random keys follow.
  std::vector<label_key> keys = {0, key_mask, 0xFF00000000, 0x00FFFFFFFF, 0x4142434445};
  for (int i = 0; i < 1000; ++i) keys.push_back(rng() & key_mask);
  for (label_key key : keys) {
    const std::uint32_t h = filter_hash::of(key);
    const std::uint64_t tag = tag_of(key, h);
    EXPECT_EQ(key_of_tag(region_partition_of(h, tag), tag), key) << std::hex << key;
  }
}

// Where the keys of a run come from.
enum class keys_from { spread, one_partition, narrow_range };

// The largest reference an entry can hold. Shifting a 64-bit value by 64 is undefined, so that
// width is handled apart; a width of 3 would give (1 << 3) - 1 = 7.
template <typename Entry>
std::uint64_t most_ref() {
  return Entry::most_ref_bits == 64 ? ~std::uint64_t{0}
                                    : (std::uint64_t{1} << Entry::most_ref_bits) - 1;
}

// Waves of exchanges checked against a map, the region grown before each wave that needs it to
// `factor` times its labels, and every few waves narrowed in one partition. Returns the first
// difference, or "".
template <typename Entry>
std::string run_waves(keys_from from, double factor, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  union_region<Entry> region;
  EXPECT_TRUE(region.init(system_memory()));
  region.clear();
  std::vector<std::map<std::uint64_t, std::uint64_t>> model(region_partitions);  // tag to ref
  auto pick = [&]() -> std::pair<unsigned, std::uint64_t> {
    switch (from) {
      case keys_from::spread: {
        const label_key key = rng() & key_mask;
        const std::uint32_t h = filter_hash::of(key);
        return {region_partition_of(h, tag_of(key, h)), tag_of(key, h)};
      }
      case keys_from::one_partition:
        return {7, rng() & tag_mask};
      case keys_from::narrow_range:
        break;
    }
    return {region_partitions - 1, tag_mask - rng() % 300};
  };
  auto ref_of = [&] {
    const unsigned kind = static_cast<unsigned>(rng() % 4);
    return kind == 0 ? most_ref<Entry>() : kind == 1 ? 0 : rng() & most_ref<Entry>();
  };
  std::vector<std::pair<unsigned, std::uint64_t>> seen;
  for (int wave = 0; wave < 12; ++wave) {
    const std::string at = "wave " + std::to_string(wave);
    // A wave of new keys and keys already held.
    std::vector<std::pair<unsigned, std::uint64_t>> incoming;
    const std::size_t count = 1 + rng() % (wave < 6 ? 3000 : 200);
    for (std::size_t i = 0; i < count; ++i) {
      incoming.push_back(!seen.empty() && rng() % 3 == 0 ? seen[rng() % seen.size()] : pick());
    }
    std::vector<std::uint64_t> need(region_partitions);
    for (const auto& [p, tag] : incoming) ++need[p];
    bool grows = false;
    for (unsigned p = 0; p < region_partitions; ++p) {
      need[p] += region.size(p);
      grows |= need[p] > region.room(p);
    }
    if (grows) {
      std::vector<std::uint64_t> capacities(region_partitions);
      for (unsigned p = 0; p < region_partitions; ++p) {
        capacities[p] = std::max(
            union_region<Entry>::capacity_for(need[p]),
            union_region<Entry>::capacity_for(static_cast<std::uint64_t>(need[p] * factor)));
      }
      if (!region.grow(system_memory(), capacities.data())) return at + ": no memory";
      // Moved in runs of partitions of every length, as the threads' tasks take them.
      for (unsigned p = 0, end; p < region_partitions; p = end) {
        end = std::min<unsigned>(region_partitions, p + 1 + static_cast<unsigned>(rng() % 200));
        region.move_in(p, end);
      }
      region.drop_old();
      if (region.bytes() != union_region<Entry>::bytes_of(capacities.data())) {
        return at + ": the region's bytes are not its capacities'";
      }
    }
    for (const auto& [p, tag] : incoming) {
      const std::uint64_t ref = ref_of();
      std::uint64_t old = 0;
      const auto it = model[p].find(tag);
      const bool held = region.exchange(p, tag, ref, &old);
      if (held != (it != model[p].end())) return at + ": exchange found a key it should not";
      if (held && old != it->second) return at + ": exchange gave another reference";
      model[p][tag] = ref;
      seen.emplace_back(p, tag);
    }
    if (wave % 4 == 3) {  // the keys of one partition from a tag on dropped
      const unsigned p = seen[rng() % seen.size()].first;
      const std::uint64_t limit = rng() & tag_mask;
      region.keep_below(p, limit);
      model[p].erase(model[p].lower_bound(limit), model[p].end());
    }
    for (unsigned p = 0; p < region_partitions; ++p) {
      if (region.size(p) != model[p].size()) return at + ": partition " + std::to_string(p);
      std::map<std::uint64_t, std::uint64_t> visited;
      region.for_each(p, [&](std::uint64_t tag, std::uint64_t ref) { visited[tag] = ref; });
      if (visited != model[p]) return at + ": for_each differs in partition " + std::to_string(p);
      if (region.size(p) > region.room(p)) return at + ": over its room";
    }
    for (const auto& [p, tag] : seen) {
      std::uint64_t ref = 0;
      const auto it = model[p].find(tag);
      if (region.find(p, tag, &ref) != (it != model[p].end())) return at + ": find differs";
      if (it != model[p].end() && ref != it->second) return at + ": find gave another reference";
    }
  }
  return "";
}

template <typename Entry>
class union_region_of : public ::testing::Test {};
using entry_kinds = ::testing::Types<narrow_entry, wide_entry>;
TYPED_TEST_SUITE(union_region_of, entry_kinds);

TYPED_TEST(union_region_of, matches_a_map_across_waves_growth_and_narrowing) {
  const struct {
    const char* name;
    keys_from from;
    double factor;
  } rows[] = {
      {"spread, grown to the least", keys_from::spread, 1.0},
      {"spread, grown 1.5 times", keys_from::spread, 1.5},
      {"spread, grown 8 times", keys_from::spread, 8.0},
      {"one partition", keys_from::one_partition, 1.5},
      {"a narrow range of one partition's tags", keys_from::narrow_range, 1.0},
  };
  std::uint64_t seed = 1;
  for (const auto& row : rows) {
    EXPECT_EQ(run_waves<TypeParam>(row.from, row.factor, seed++), "") << row.name;
  }
}

// One partition filled at random up to its room or below, then narrowed at random limits, grown
// and moved, refilled and narrowed again, each step checked against a map: a narrowing that cuts
// a cluster of probes part way must leave every kept entry where a lookup finds it.
template <typename Entry>
std::string fill_and_narrow(union_region<Entry>& region, std::uint64_t seed) {
  using region_type = union_region<Entry>;
  std::mt19937_64 rng(seed);
  region.clear();
  constexpr unsigned p = 5;
  std::vector<std::uint64_t> capacities(region_partitions);
  // Capacities from 2 to a few thousand, spread evenly over their logarithm.
  std::uint64_t capacity = 2 + static_cast<std::uint64_t>(std::exp2(rng() % 1200 / 100.0));
  std::map<std::uint64_t, std::uint64_t> model;  // tag to ref
  auto grow_to = [&](std::uint64_t to) {
    capacities[p] = to;
    if (!region.grow(system_memory(), capacities.data(), p, p + 1)) return false;
    region.move_in(p);
    region.drop_old();
    return true;
  };
  if (!grow_to(capacity)) return "no memory";
  // Tags from a range about as wide as the partition's room, or from all of them: a narrow range
  // puts limits between close tags, so that drops fall inside clusters.
  const bool narrow = rng() % 2;
  const std::uint64_t low = rng() & tag_mask >> 1;
  auto random_tag = [&] { return narrow ? low + rng() % (4 * capacity) : rng() & tag_mask; };
  std::string at;
  auto check = [&]() -> std::string {
    if (region.size(p) != model.size()) return at + ": size differs";
    std::map<std::uint64_t, std::uint64_t> visited;
    region.for_each(p, [&](std::uint64_t tag, std::uint64_t ref) { visited[tag] = ref; });
    if (visited != model) return at + ": for_each differs";
    for (const auto& [tag, want] : model) {
      std::uint64_t ref = 0;
      if (!region.find(p, tag, &ref)) return at + ": a kept tag is lost";
      if (ref != want) return at + ": find gave another reference";
    }
    return "";
  };
  for (int step = 0; step < 6; ++step) {
    at = "capacity " + std::to_string(capacity) + ", step " + std::to_string(step);
    // Filled to its room, or to a random share of it.
    const std::uint64_t room = region.room(p);
    const std::uint64_t target = rng() % 3 ? room : rng() % (room + 1);
    while (model.size() < target) {
      const std::uint64_t tag = random_tag(), ref = rng() & 0xFFFFF;
      std::uint64_t old = 0;
      const bool held = region.exchange(p, tag, ref, &old);
      if (held != (model.count(tag) != 0)) return at + ": exchange found a key it should not";
      if (held && old != model[tag]) return at + ": exchange gave another reference";
      model[tag] = ref;
    }
    if (std::string failed = check(); !failed.empty()) return failed;
    // Narrowed at a held tag, or at a random one.
    std::uint64_t limit = random_tag();
    if (!model.empty() && rng() % 2) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      limit = it->first;
    }
    std::map<std::uint64_t, std::uint64_t> dropped;
    region.keep_below(p, limit, [&](std::uint64_t ref) { ++dropped[ref]; });
    std::map<std::uint64_t, std::uint64_t> want_dropped;
    for (auto it = model.lower_bound(limit); it != model.end(); ++it) ++want_dropped[it->second];
    model.erase(model.lower_bound(limit), model.end());
    if (dropped != want_dropped) return at + ": dropped other references";
    if (std::string failed = check(); !failed.empty()) return "after narrowing, " + failed;
    // Now and then grown, or moved into a region of the same size.
    if (rng() % 3 == 0) {
      if (capacity < 4096 && rng() % 2) capacity = region_type::capacity_for(2 * capacity);
      if (!grow_to(capacity)) return "no memory";
      if (std::string failed = check(); !failed.empty()) return "after growth, " + failed;
    }
  }
  return "";
}

TYPED_TEST(union_region_of, a_partition_filled_to_its_room_and_narrowed_matches_a_map) {
  union_region<TypeParam> region;
  ASSERT_TRUE(region.init(system_memory()));
  for (std::uint64_t seed = 1; seed <= 500; ++seed) {
    const std::string failed = fill_and_narrow(region, seed);
    ASSERT_EQ(failed, "") << "seed " << seed;
  }
}

TEST(union_region, a_partition_takes_only_the_room_its_labels_call_for) {
  // Every label in one partition: the others keep the least capacity, not the fullest's.
  union_region<narrow_entry> region;
  ASSERT_TRUE(region.init(system_memory()));
  region.clear();
  std::vector<std::uint64_t> capacities(region_partitions, 1);
  capacities[3] = union_region<narrow_entry>::capacity_for(100000);
  ASSERT_TRUE(region.grow(system_memory(), capacities.data()));
  region.drop_old();
  std::uint64_t old = 0;
  for (std::uint64_t tag = 0; tag < 100000; ++tag) {
    ASSERT_FALSE(region.exchange(3, tag * 1000, tag, &old));
  }
  EXPECT_EQ(region.size(3), 100000u);
  // Four fifths full at most: 10 bytes a label and the least partitions.
  EXPECT_LT(region.bytes(), (100000 * 5 / 4 + region_partitions) * sizeof(narrow_entry));
  std::uint64_t ref = 0;
  EXPECT_FALSE(region.find(4, 5000, &ref));
  ASSERT_TRUE(region.find(3, 5000, &ref));
  EXPECT_EQ(ref, 5u);
}

// The pages this process holds, from /proc/self/statm.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(union_region, a_growth_gives_the_old_pages_back_as_it_moves_them) {
  // A region of 32 MiB, nearly full, grown to 64 MiB in runs of partitions: the old one and the
  // new one are never both held whole, or a growth would take three times the old region.
  if (testing::under_sanitizers) {
    GTEST_SKIP() << "a sanitizer's shadow of the pages written is counted with them";
  }
  constexpr std::uint64_t old_capacity = 256, new_capacity = 512, mib = 1 << 20;
  union_region<narrow_entry> region;
  ASSERT_TRUE(region.init(system_memory()));
  region.clear();
  std::vector<std::uint64_t> capacities(region_partitions, old_capacity);
  ASSERT_TRUE(region.grow(system_memory(), capacities.data()));
  region.drop_old();
  std::uint64_t old = 0;
  for (unsigned p = 0; p < region_partitions; ++p) {
    for (std::uint64_t tag = 0; tag < region.room(p); ++tag) {
      ASSERT_FALSE(region.exchange(p, tag << 8, p, &old));
    }
  }
  const std::uint64_t before = resident_bytes();
  std::fill(capacities.begin(), capacities.end(), new_capacity);
  ASSERT_TRUE(region.grow(system_memory(), capacities.data()));
  for (unsigned p = 0; p < region_partitions; p += 1024) region.move_in(p, p + 1024);
  const std::uint64_t grown = resident_bytes() - std::min(before, resident_bytes());
  region.drop_old();
  // The new region's 64 MiB taken, the old one's 32 given back (all but a page a run); room is
  // left for the sanitizers' shadow of the new pages.
  EXPECT_LT(grown, 48 * mib);
  EXPECT_GE(grown, 16 * mib);
  std::uint64_t ref = 0;
  for (unsigned p : {0u, 1023u, 1024u, region_partitions - 1}) {
    ASSERT_TRUE(region.find(p, 7 << 8, &ref)) << "partition " << p;
    EXPECT_EQ(ref, p);
    EXPECT_EQ(region.size(p), union_region<narrow_entry>::room_of(old_capacity));
  }
}

TEST(union_region, a_growth_over_a_run_of_partitions_keeps_only_theirs) {
  // As a round's range narrows, the region grows over fewer partitions: those left out are
  // emptied, and one newly taken in starts empty.
  union_region<narrow_entry> region;
  ASSERT_TRUE(region.init(system_memory()));
  region.clear();
  std::vector<std::uint64_t> capacities(region_partitions, 8);
  // Grows over partitions first to end - 1 and moves in only those, so labels outside the run are
  // gone after drop_old.
  auto grow = [&](unsigned first, unsigned end) {
    ASSERT_TRUE(region.grow(system_memory(), capacities.data(), first, end));
    for (unsigned p = first; p < end; ++p) region.move_in(p);
    region.drop_old();
  };
  grow(10, 40);
  std::uint64_t old = 0, ref = 0;
  // The same tag goes into three partitions with the partition as its reference, so a label that
  // landed in the wrong one would show.
  for (unsigned p : {10u, 20u, 39u}) ASSERT_FALSE(region.exchange(p, 5, p, &old));
  grow(20, 30);
  // Partition 10 is back in the run here, but its label was lost in the growth before and must not
  // reappear.
  grow(5, 30);
  const struct {
    const char* name;
    unsigned p;
    bool held;
  } rows[] = {
      {"kept inside both runs", 20, true},
      {"left out below, then taken in again", 10, false},
      {"left out above", 39, false},
      {"taken in", 5, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(region.find(row.p, 5, &ref), row.held) << row.name;
    EXPECT_EQ(region.size(row.p), row.held ? 1u : 0u) << row.name;
    if (row.held) {
      EXPECT_EQ(ref, row.p) << row.name;
    }
  }
  // A partition outside the last run has no room at all, so the bytes are those of partitions 5 to
  // 29 alone.
  EXPECT_EQ(region.room(39), 0u);
  EXPECT_EQ(region.bytes(), union_region<narrow_entry>::bytes_of(capacities.data(), 5, 30));
  region.clear();
  EXPECT_EQ(region.size(20), 0u);
  EXPECT_FALSE(region.find(20, 5, &ref));
}

}  // namespace
}  // namespace tagsift::internal
