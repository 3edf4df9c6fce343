// Tests of the label filter: no false negative for any key added since it was emptied, the
// first-byte set exact, and crowded() true exactly past a third of its bits.
#include "key_filter.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <random>
#include <set>
#include <vector>

namespace tagsift::internal {
namespace {

// The first-byte rows of a set of keys.
std::array<std::uint16_t, 16> first_byte_rows(const std::set<label_key>& keys) {
  std::array<std::uint16_t, 16> rows{};
  for (label_key key : keys) rows[(key >> 4) & 15] |= static_cast<std::uint16_t>(1u << (key & 15));
  return rows;
}

// The bits set in the filter's words, counted from its view.
std::size_t bits_set(const key_filter& filter) {
  const filter_view view = filter.view();
  std::size_t bits = 0;
  for (std::size_t w = 0; w < (std::size_t{1} << view.word_bits); ++w) {
    bits += static_cast<std::size_t>(std::popcount(view.words[w]));
  }
  return bits;
}

TEST(key_filter, holds_every_key_added_since_it_was_emptied) {
  // Past the keys it is sized for, so that words and bits are shared and it grows crowded.
  constexpr std::size_t sized_for = 1000;
  constexpr std::size_t adds = 6000;
  constexpr std::size_t empty_every = 2500;
  key_filter filter;
  ASSERT_TRUE(filter.init(system_memory(), sized_for));
  std::set<label_key> held;
  std::vector<label_key> order;  // held, in the order added, for picking one at random
  std::mt19937_64 rng(11);
  const std::size_t bits = (std::size_t{1} << filter.view().word_bits) * 32;
  for (std::size_t op = 0; op < adds; ++op) {
    if (op % empty_every == empty_every - 1) {
      filter.clear();
      held.clear();
      order.clear();
      ASSERT_FALSE(filter.crowded()) << "emptied, operation " << op;
    }
    // Now and then a key held already, once more; now and then a batch of keys at once, of
    // few or of many first bytes.
    if (op % 10 == 0) {
      std::vector<label_key> batch(rng() % 200);
      const label_key first_bytes = rng() % 2 == 0 ? 0xFF : 0x0F;
      for (label_key& key : batch)
        key = (rng() & key_mask & ~label_key{0xFF}) | (rng() & first_bytes);
      filter.add(batch.data(), batch.size());
      held.insert(batch.begin(), batch.end());
      order.insert(order.end(), batch.begin(), batch.end());
    } else {
      label_key key = rng() & key_mask;
      if (rng() % 8 == 0 && !order.empty()) key = order[rng() % order.size()];
      filter.add(key);
      held.insert(key);
      order.push_back(key);
    }
    ASSERT_EQ(filter.first_bytes(), first_byte_rows(held)) << "operation " << op;
    ASSERT_EQ(filter.crowded(), 3 * bits_set(filter) > bits) << "operation " << op;
    if (op % 97 == 0) {
      for (label_key k : held) ASSERT_TRUE(filter.may_hold(k)) << "operation " << op;
    }
  }
  for (label_key k : held) ASSERT_TRUE(filter.may_hold(k)) << "at the end";
}

}  // namespace
}  // namespace tagsift::internal
