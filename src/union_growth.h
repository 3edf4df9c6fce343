// How far the union's region grows: the factor of a growth, from the rate at which the last wave
// brought new labels, and each partition's capacity after it. Pure functions of the counts, so
// that a file grows the same way on every run. Tested by union_growth_test.cpp.
#pragma once

#include <cstdint>

namespace tagsift::internal {

// The least growth of the region, on the labels it would hold: half full after it, so that
// growing re-places every entry only a few times over a round.
inline constexpr double least_growth = 1.5;

// What the last merged wave brought, for the projection of the next growth.
struct wave_rate {
  std::uint64_t new_labels = 0;  // the labels it added to the union
  std::uint64_t incoming = 0;    // the labels it listed of the round's range
  std::uint64_t chunks = 0;      // its chunks
  std::uint64_t waves = 0;       // the waves of the round merged so far
};

// A growth: each partition's labels grown `factor` times, least_growth or projected to the rest
// of the round.
struct growth {
  double factor = least_growth;
  bool projected = false;
};

// The growth of a region that is to hold `labels`, with `chunks_after` chunks of the round left
// after this wave: projected to the rest of the round at the last wave's rate of new labels
// while nearly every label it brought was new (growing by steps would then re-place every entry
// many times), the least growth otherwise or where the projection is less.
growth growth_for(std::uint64_t labels, const wave_rate& last, std::uint64_t chunks_after);

// The counts of a growth's partitions [first, end): held[p] labels in the region, incoming[p]
// brought by the wave.
struct partition_counts {
  const std::uint64_t* held;
  const std::uint64_t* incoming;
  unsigned first = 0, end = 0;
};

// Sets capacities[p], for each partition p of [first, end), to the capacity the region grows it
// to (union_region's capacity_for what it is sized for, at least for what it will hold, at most
// most_capacity); leaves the others. A projected growth sizes a partition for its share of what
// is to come and some standard deviations above it, pooled over the partitions where their counts
// spread as a hash spreads distinct labels. capacities may be counts.held itself: each partition's
// counts are read before its capacity is written.
void growth_capacities(const partition_counts& counts, const growth& g, std::uint64_t* capacities);

}  // namespace tagsift::internal
