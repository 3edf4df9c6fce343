// Tests of the pending table: against a standard map under random inserts and takes, and its
// entries visited, at full load, through growth and at its count limit; with room made for many
// entries at once; on keys that share one home bucket; and at a size too large to count.
#include "pending_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "child_process.h"

namespace tagsift::internal {
namespace {

// A lookup that never ends has its child killed after this long, which fails the test instead
// of hanging it. Far above the time a run takes, even under the sanitizers.
constexpr std::chrono::seconds hang_guard{60};

// Random inserts and takes on a table of at most max_count entries, each checked against a map.
// Returns the first difference, or "" when there is none.
std::string churn(std::size_t max_count, std::size_t operations, std::uint64_t seed) {
  pending_table table;
  if (!table.init(system_memory(), max_count)) return "no memory for the table";
  std::unordered_map<label_key, std::uint64_t> model;
  std::vector<label_key> present;  // the keys of model, for picking one at random
  std::mt19937_64 rng(seed);
  auto absent_key = [&] {
    for (;;) {
      const label_key key = rng() & key_mask;
      if (!model.contains(key)) return key;
    }
  };
  auto differs = [](std::size_t op, const std::string& what) {
    return "operation " + std::to_string(op) + ": " + what;
  };
  // The lowest and highest keys first: the table stores key + 1.
  std::vector<label_key> first_keys = {0, key_mask};
  for (std::size_t op = 0; op < operations; ++op) {
    const unsigned kind = static_cast<unsigned>(rng() % 8);
    if (kind < 5) {  // an insert, more often than a take, so that the table fills up
      const std::size_t more = kind == 0 ? static_cast<std::size_t>(rng() % 4) : 1;
      const bool fits = table.size() + more <= max_count;
      if (table.make_room(more) != fits) {
        return differs(op, "make_room(" + std::to_string(more) + ") at " +
                               std::to_string(table.size()) + " of " + std::to_string(max_count) +
                               " is " + (fits ? "false" : "true"));
      }
      if (!fits || more == 0) continue;
      const label_key key = first_keys.empty() ? absent_key() : first_keys.back();
      const std::uint64_t ordinal = rng();
      if (!first_keys.empty()) {
        first_keys.pop_back();
        table.insert(key, ordinal);
      } else if (kind == 1) {
        table.insert(key, ordinal);
      } else if (kind == 2) {  // a key not taken in must not be found
        table.insert_if(false, key, ordinal);
        std::uint64_t found = 0;
        if (table.take(key, &found)) return differs(op, "a key not inserted was found");
        continue;
      } else {
        table.insert_if(true, key, ordinal);
      }
      model.emplace(key, ordinal);
      present.push_back(key);
    } else if (kind < 7 && !present.empty()) {
      const std::size_t i = static_cast<std::size_t>(rng() % present.size());
      const label_key key = present[i];
      std::uint64_t ordinal = 0;
      if (!table.take(key, &ordinal)) return differs(op, "a present key was not found");
      if (ordinal != model[key]) return differs(op, "a key was found with another ordinal");
      model.erase(key);
      present[i] = present.back();
      present.pop_back();
    } else {
      std::uint64_t ordinal = 0;
      if (table.take(absent_key(), &ordinal)) return differs(op, "an absent key was found");
    }
    if (table.size() != model.size()) return differs(op, "size differs from the map's");
    // Now and then every entry visited, as a walk hands its waiting labels on: each once, with
    // its ordinal.
    if (op % 50000 == 49999 || op + 1 == operations) {
      std::unordered_map<label_key, std::uint64_t> visited;
      bool twice = false;
      table.for_each([&](label_key key, std::uint64_t ordinal) {
        twice |= !visited.emplace(key, ordinal).second;
      });
      if (twice || visited != model) return differs(op, "for_each differs from the map");
    }
  }
  for (const auto& [key, want] : model) {
    std::uint64_t ordinal = 0;
    if (!table.take(key, &ordinal) || ordinal != want) {
      return "at the end: a present key was not found with its ordinal";
    }
  }
  if (table.size() != 0) return "at the end: not empty after every key was taken";
  return "";
}

TEST(pending_table, matches_a_map) {
  const struct {
    const char* name;
    std::size_t max_count;
    std::size_t operations;
  } runs[] = {
      // The first table holds 2048 entries before it grows: this keeps it at full load, with
      // many full buckets and entries stored past them, under churn.
      {"full first table", 2048, 400000},
      // Grows from 1024 buckets to 16384, then churns at the limit.
      {"growth to the limit", 20000, 300000},
      {"one entry", 1, 2000},
  };
  std::uint64_t seed = 1;
  for (const auto& run : runs) {
    // In a child with a deadline, so that a lookup that never ends fails instead of hanging.
    const testing::child_end end = testing::run_in_child(
        [&] {
          const std::string difference = churn(run.max_count, run.operations, seed);
          testing::say_to_parent(difference);
          return difference.empty() ? 0 : 1;
        },
        hang_guard);
    EXPECT_TRUE(end.exited_with(0)) << run.name << ": " << end.said << " (" << end.describe()
                                    << "; killed at the deadline: a lookup that did not end)";
    ++seed;
  }
}

// Makes room for `more` entries at once, then puts in that many distinct keys and takes them
// all back. Returns 0, or 2 with no room, 3 when a key is lost, 4 with keys left over.
int fill_at_once(std::size_t more) {
  pending_table table;
  if (!table.init(system_memory(), std::size_t{1} << 20) || !table.make_room(more)) return 2;
  std::mt19937_64 rng(more);
  std::unordered_map<label_key, std::uint64_t> model;
  while (model.size() < more) {
    const label_key key = rng() & key_mask;
    const std::uint64_t ordinal = model.size();
    if (model.emplace(key, ordinal).second) table.insert(key, ordinal);
  }
  for (const auto& [key, want] : model) {
    std::uint64_t ordinal = 0;
    if (!table.take(key, &ordinal) || ordinal != want) return 3;
  }
  return table.size() == 0 ? 0 : 4;
}

// make_room(more) makes room for all of `more` at once, however far past the table's size that
// is. A table grown too little would fill up, and an insert into a full table never ends.
TEST(pending_table, room_for_many_at_once) {
  constexpr std::size_t first_capacity = std::size_t{4} << pending_table::first_bits;
  const struct {
    const char* name;
    std::size_t more;
  } rows[] = {{"one", 1},
              {"the first capacity", first_capacity},
              {"ten times the first capacity", 10 * first_capacity}};
  for (const auto& row : rows) {
    const testing::child_end end =
        testing::run_in_child([&] { return fill_at_once(row.more); }, hang_guard);
    EXPECT_TRUE(end.exited_with(0))
        << row.name << ": " << end.describe() << " (2: no room, 3: a key lost, 4: keys left over; "
        << "killed at the deadline: an insert that did not end)";
  }
}

constexpr std::size_t first_buckets = std::size_t{1} << pending_table::first_bits;

// The first `count` keys, counting up from 1, whose home in the table is `bucket`.
std::vector<label_key> keys_at_home(const pending_table& table, std::size_t bucket,
                                    std::size_t count) {
  std::vector<label_key> keys;
  for (label_key key = 1; keys.size() < count; ++key) {
    if (table.home_of(key) == bucket) keys.push_back(key);
  }
  return keys;
}

TEST(pending_table, five_keys_of_one_home_bucket) {
  constexpr std::size_t ways = 4;  // entries per bucket: the fifth key is stored past it
  constexpr std::size_t home = 700;
  pending_table table;
  // Room for 16 entries: the table keeps its first size, and so its keys' homes.
  ASSERT_TRUE(table.init(system_memory(), 16));
  const std::vector<label_key> keys = keys_at_home(table, home, ways + 2);
  const label_key never_inserted = keys[ways + 1];
  const label_key next_home = keys_at_home(table, (home + 1) % first_buckets, 1)[0];
  auto ordinal_of = [](std::size_t i) { return std::uint64_t{100 + i}; };
  // Each order takes the first-stored key before the one stored past it, or the other way.
  const std::vector<std::vector<std::size_t>> orders = {{0, 4, 2, 1, 3}, {4, 3, 2, 1, 0}};
  for (const auto& order : orders) {
    const std::string in_order = "taken in order " + std::to_string(order[0]) + "...";
    for (std::size_t i = 0; i <= ways; ++i) {
      ASSERT_TRUE(table.make_room(1));
      table.insert_if(true, keys[i], ordinal_of(i));
      table.insert_if(false, never_inserted, ordinal_of(ways + 1));
    }
    ASSERT_EQ(table.size(), ways + 1);
    for (std::size_t i = 0; i <= ways; ++i) {
      ASSERT_EQ(table.home_of(keys[i]), home) << in_order << ": the table grew, key " << i;
    }
    std::uint64_t ordinal = 0;
    EXPECT_FALSE(table.take(never_inserted, &ordinal)) << in_order;
    EXPECT_FALSE(table.take(next_home, &ordinal)) << in_order;
    for (std::size_t i : order) {
      EXPECT_TRUE(table.take(keys[i], &ordinal)) << in_order << ": key " << i;
      EXPECT_EQ(ordinal, ordinal_of(i)) << in_order << ": key " << i;
      EXPECT_FALSE(table.take(keys[i], &ordinal)) << in_order << ": key " << i << " again";
    }
    EXPECT_EQ(table.size(), 0u) << in_order;
    // The count of the entry stored past the home bucket is gone with it: with one other key
    // present, a miss at that bucket ends there.
    ASSERT_TRUE(table.make_room(1));
    table.insert(next_home, 7);
    EXPECT_FALSE(table.take(never_inserted, &ordinal)) << in_order;
    EXPECT_TRUE(table.take(next_home, &ordinal)) << in_order;
    EXPECT_EQ(ordinal, 7u) << in_order;
  }
}

// Keys of one home bucket that agree in the low 32 bits of the entry the table stores (key + 1),
// or in the bits above them: a bucket's entries are compared two at a time in halves of 32 bits,
// and an entry matches only where both halves do. With one key of a pair stored, the other is
// absent; with both, each keeps its own ordinal.
TEST(pending_table, keys_that_agree_in_half_their_bits) {
  pending_table table;
  ASSERT_TRUE(table.init(system_memory(), 16));  // the first size, whose homes stay put
  // The first two keys a << 32 | b of one home, varying a (8 bits) with b fixed, or b with a
  // fixed; (0, 0) when none is found.
  auto pair_of = [&](bool same_low) {
    for (std::uint64_t k = 1; k < 4096; ++k) {
      // Spread over the half, as keys that differ by little land far apart.
      const std::uint64_t fixed = (k * 0x9E3779B1u) & (same_low ? 0x7FFFFFFFu : 0x7Fu);
      std::unordered_map<std::size_t, label_key> seen;
      for (std::uint64_t v = 1; v < (same_low ? 255 : 4096); ++v) {
        const label_key key = same_low ? v << 32 | fixed : fixed << 32 | v;
        auto [at, fresh] = seen.try_emplace(table.home_of(key), key);
        if (!fresh) return std::pair{at->second, key};
      }
    }
    return std::pair{label_key{0}, label_key{0}};
  };
  for (bool same_low : {true, false}) {
    const char* row = same_low ? "the same low half" : "the same high half";
    const auto [a, b] = pair_of(same_low);
    ASSERT_NE(a, b) << row << ": no such pair";
    ASSERT_EQ(table.home_of(a), table.home_of(b)) << row;
    std::uint64_t ordinal = 0;
    ASSERT_TRUE(table.make_room(2)) << row;
    table.insert(a, 1);
    EXPECT_FALSE(table.find(b, &ordinal)) << row;
    EXPECT_FALSE(table.take(b, &ordinal)) << row;
    table.insert_if(true, b, 2);
    EXPECT_TRUE(table.take(b, &ordinal)) << row;
    EXPECT_EQ(ordinal, 2u) << row;
    EXPECT_TRUE(table.take(a, &ordinal)) << row;
    EXPECT_EQ(ordinal, 1u) << row;
    EXPECT_EQ(table.size(), 0u) << row;
  }
}

// A first size whose bytes a size_t cannot count is refused, not taken as the few bytes that
// the count wraps to, which every insert would then write past.
TEST(pending_table, a_size_past_what_a_size_t_counts_is_refused) {
  for (unsigned bits : {58u, 62u}) {
    pending_table table;
    EXPECT_FALSE(table.init(system_memory(), 16, bits)) << "2^" << bits << " buckets";
  }
}

}  // namespace
}  // namespace tagsift::internal
