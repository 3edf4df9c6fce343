// Tests of the union's growth sizing, as tables with no region: the factor of a growth from the
// last wave's rate, and each partition's capacity for a least growth and for a projected one,
// pooled over the partitions or sized from each one's own count, at the bounds of pooling, at
// most_capacity, and with the partitions outside the range left as they were.
#include "union_growth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "union_region.h"

namespace tagsift::internal {
namespace {

using sized_region = union_region<narrow_entry>;

std::vector<std::uint64_t> repeat(std::size_t partitions, std::uint64_t labels) {
  return std::vector<std::uint64_t>(partitions, labels);
}
// Partitions of a and b labels in turn.
std::vector<std::uint64_t> alternate(std::size_t partitions, std::uint64_t a, std::uint64_t b) {
  std::vector<std::uint64_t> labels(partitions);
  for (std::size_t p = 0; p < partitions; ++p) labels[p] = p % 2 == 0 ? a : b;
  return labels;
}

TEST(union_growth, a_growth_is_projected_only_while_nearly_every_label_is_new) {
  const struct {
    const char* name;
    std::uint64_t labels;
    wave_rate last;
    std::uint64_t chunks_after;
    growth want;
  } rows[] = {
      {"no wave merged yet: the least", 1000, {90, 100, 10, 0}, 100, {least_growth, false}},
      {"the last wave mostly held labels: the least",
       1000,
       {89, 100, 10, 1},
       100,
       {least_growth, false}},
      {"nearly all new: the rest of the round at its rate",
       1000,
       {90, 100, 10, 1},
       100,
       {1.9, true}},
      {"a projection under the least: the least",
       1000,
       {90, 100, 10, 1},
       50,
       {least_growth, false}},
      {"no chunk left after the wave: the least", 1000, {90, 100, 10, 3}, 0, {least_growth, false}},
      {"a last wave of no chunks: the least", 1000, {90, 100, 0, 3}, 100, {least_growth, false}},
  };
  for (const auto& row : rows) {
    const growth g = growth_for(row.labels, row.last, row.chunks_after);
    EXPECT_DOUBLE_EQ(g.factor, row.want.factor) << row.name;
    EXPECT_EQ(g.projected, row.want.projected) << row.name;
  }
}

TEST(union_growth, sizes_each_partition_for_what_it_holds_and_its_share_to_come) {
  const std::vector<std::uint64_t> none_in(1024, 0);
  const struct {
    const char* name;
    std::vector<std::uint64_t> held, incoming;  // of the partitions from `first` on
    unsigned first;
    growth g;
    std::vector<std::uint64_t> want;  // the labels each partition is sized for
  } rows[] = {
      {"a least growth: half again over the held and the incoming",
       {100, 0, 7},
       {20, 0, 0},
       0,
       {least_growth, false},
       {180, 0, 10}},
      {"projected over few partitions: each by its own count's deviation",
       {100, 0},
       {0, 0},
       5,
       {3, true},
       {410, 0}},
      {"projected over 1023 partitions: too few to pool",
       repeat(1023, 100),
       repeat(1023, 0),
       0,
       {3, true},
       repeat(1023, 410)},
      {"projected over 1024 partitions spread as a hash spreads: pooled",
       repeat(1024, 60),
       repeat(1024, 40),
       0,
       {3, true},
       repeat(1024, 370)},
      {"a mean of 63: too small to pool",
       repeat(1024, 63),
       none_in,
       0,
       {3, true},
       repeat(1024, 276)},
      {"a mean of 64: pooled", repeat(1024, 64), none_in, 0, {3, true}, repeat(1024, 248)},
      {"a spread a little past a count's: pooled, its excess widening the deviation",
       alternate(1024, 968, 1032),
       none_in,
       7,
       {3, true},
       alternate(1024, 3196, 3260)},
      {"a spread past most_pooled_spread: each by its own count",
       alternate(1024, 966, 1034),
       none_in,
       7,
       {3, true},
       alternate(1024, 3240, 3456)},
      {"a partition that would pass most_capacity: held at it",
       {3'000'000'000},
       {0},
       1,
       {least_growth, false},
       {4'500'000'000}},
  };
  constexpr std::uint64_t untouched = 12345;
  constexpr unsigned margin = 3;  // partitions past the range, on each side where there is room
  for (const auto& row : rows) {
    const unsigned end = row.first + static_cast<unsigned>(row.held.size());
    std::vector<std::uint64_t> held(end + margin, 99), incoming(end + margin, 99);
    std::copy(row.held.begin(), row.held.end(), held.begin() + row.first);
    std::copy(row.incoming.begin(), row.incoming.end(), incoming.begin() + row.first);
    std::vector<std::uint64_t> capacities(end + margin, untouched);
    growth_capacities(
        {.held = held.data(), .incoming = incoming.data(), .first = row.first, .end = end}, row.g,
        capacities.data());
    for (unsigned p = 0; p < capacities.size(); ++p) {
      if (p < row.first || p >= end) {
        EXPECT_EQ(capacities[p], untouched) << row.name << ", partition " << p;
        continue;
      }
      const std::uint64_t want = std::min(sized_region::most_capacity,
                                          sized_region::capacity_for(row.want[p - row.first]));
      ASSERT_EQ(capacities[p], want) << row.name << ", partition " << p;
    }
  }
}

TEST(union_growth, sizes_in_place_of_the_held_counts) {
  // As the union calls it: the capacities written over the held counts.
  std::vector<std::uint64_t> counts = alternate(1024, 966, 1034), incoming(1024, 0);
  growth_capacities({.held = counts.data(), .incoming = incoming.data(), .first = 0, .end = 1024},
                    {3, true}, counts.data());
  EXPECT_EQ(counts[0], sized_region::capacity_for(3240));
  EXPECT_EQ(counts[1], sized_region::capacity_for(3456));
}

}  // namespace
}  // namespace tagsift::internal
