// Tests of the label filter: no false negative under churn against a multiset, equal keys held
// apart, saturated counts kept, and the first-byte set exact.
#include "label_filter.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <vector>

namespace tagsift::internal {
namespace {

// The first-byte rows of the keys held, from the count of keys held for each first byte.
std::array<std::uint16_t, 16> first_byte_rows(const std::array<std::size_t, 256>& held) {
  std::array<std::uint16_t, 16> rows{};
  for (unsigned b = 0; b < 256; ++b) {
    if (held[b] != 0) rows[b >> 4] |= static_cast<std::uint16_t>(1u << (b & 15));
  }
  return rows;
}

TEST(label_filter, holds_every_key_added_and_not_removed) {
  // About this many keys are held at once, a fifth of the filter's bits set: words and bits
  // are shared, yet a bit cleared too early shows.
  constexpr std::size_t held_keys = 1000;
  constexpr std::size_t operations = 60000;
  constexpr std::size_t full_check_every = 499;
  label_filter filter;
  ASSERT_TRUE(filter.init(system_memory(), held_keys));
  std::multiset<label_key> held;
  std::vector<label_key> keys;  // held, for picking one at random, equal keys repeated
  std::array<std::size_t, 256> held_by_first_byte{};
  std::mt19937_64 rng(11);
  for (std::size_t op = 0; op < operations; ++op) {
    if (rng() % (2 * held_keys) >= held.size()) {
      // Now and then a key already held, once more.
      const label_key key =
          rng() % 8 == 0 && !keys.empty() ? keys[rng() % keys.size()] : rng() & key_mask;
      filter.add(key);
      held.insert(key);
      keys.push_back(key);
      ++held_by_first_byte[key & 0xFF];
    } else {
      const std::size_t i = static_cast<std::size_t>(rng() % keys.size());
      const label_key key = keys[i];
      filter.remove(key);
      held.erase(held.find(key));
      keys[i] = keys.back();
      keys.pop_back();
      --held_by_first_byte[key & 0xFF];
      if (held.contains(key)) {
        ASSERT_TRUE(filter.may_hold(key)) << "an equal key, operation " << op;
      }
    }
    if (op == operations / 2) {  // and again from clear
      filter.clear();
      held.clear();
      keys.clear();
      held_by_first_byte.fill(0);
    }
    ASSERT_EQ(filter.first_bytes(), first_byte_rows(held_by_first_byte)) << "operation " << op;
    if (op % full_check_every == 0) {
      for (label_key key : held) ASSERT_TRUE(filter.may_hold(key)) << "operation " << op;
    }
  }
  for (label_key key : held) ASSERT_TRUE(filter.may_hold(key)) << "at the end";
}

TEST(label_filter, one_of_two_equal_keys_removed) {
  constexpr label_key key = 0x4142434445;
  label_filter filter;
  ASSERT_TRUE(filter.init(system_memory(), 16));
  filter.add(key);
  filter.add(key);
  filter.remove(key);
  EXPECT_TRUE(filter.may_hold(key));
  EXPECT_EQ(filter.first_bytes()[(key >> 4) & 15], 1u << (key & 15));
  filter.remove(key);
  EXPECT_FALSE(filter.may_hold(key));  // nothing else shares its bits
  EXPECT_EQ(filter.first_bytes(), (std::array<std::uint16_t, 16>{}));
}

TEST(label_filter, saturated_counts_are_kept) {
  // More adds than a count holds: once saturated, removals no longer lower it.
  constexpr int times = 300;
  constexpr label_key key = 0x2020202020;
  label_filter filter;
  ASSERT_TRUE(filter.init(system_memory(), 16));
  for (int i = 0; i < times; ++i) filter.add(key);
  for (int i = 0; i < times; ++i) filter.remove(key);
  EXPECT_TRUE(filter.may_hold(key));
}

}  // namespace
}  // namespace tagsift::internal
