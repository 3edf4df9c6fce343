// The sizing of the union region's growths.
#include "union_growth.h"

#include <algorithm>
#include <cmath>

#include "union_region.h"

namespace tagsift::internal {
namespace {

// A growth is sized to the rest of the round at the last wave's rate while that wave brought
// at least this share of new labels, which takes a wave merged first. A typical listing's
// first wave brings well under it (doc/design.md): many of its chunks' labels are the same.
constexpr double projected_share = 0.9;
constexpr std::uint64_t waves_before_projection = 1;
// A partition grown to the rest of the round, `factor` times over its n labels, is sized for
// this many standard deviations above, since one that outgrows its room makes the whole region
// grow again: what it will hold varies by about sqrt(factor * (factor - 1) * n) from partition
// to partition, both in what it holds now and in what it will be brought. Enough that no
// partition outgrew its room (doc/design.md). A least growth takes none: the next one is as small.
constexpr double growth_deviations = 4.5;
// A growth to the rest of the round is sized from the mean share of the partitions where their
// counts vary as a hash spreads distinct labels (their variance at most this many times their
// mean), over enough partitions, and of a mean large enough, that the variance says something
// and a share's tail is a normal one's: each partition is then sized for what it holds and the
// mean's share of what is to come, this many standard deviations of that share above. A partition
// sized from its own count instead has the deviation of its count, grown `factor` times, besides,
// and the region is larger (doc/design.md). The deviations are more than growth_deviations: a
// share is less spread than a count, and a partition that outgrows its room makes the whole
// region grow again.
constexpr double most_pooled_spread = 1.1;
constexpr unsigned least_pooled_partitions = 1024;
constexpr double least_pooled_mean = 64;
constexpr double pooled_deviations = 5;

// The capacities are those of 8-byte entries; a region of 16-byte ones is sized alike.
using sized_region = union_region<narrow_entry>;

}  // namespace

growth growth_for(std::uint64_t labels, const wave_rate& last, std::uint64_t chunks_after) {
  growth g;
  if (last.waves >= waves_before_projection && last.chunks != 0 && chunks_after != 0 &&
      static_cast<double>(last.new_labels) >=
          projected_share * static_cast<double>(last.incoming)) {
    const double projected = static_cast<double>(labels) + static_cast<double>(last.new_labels) *
                                                               static_cast<double>(chunks_after) /
                                                               static_cast<double>(last.chunks);
    const double f = projected / static_cast<double>(labels);
    if (f > g.factor) g = {.factor = f, .projected = true};
  }
  return g;
}

void growth_capacities(const partition_counts& counts, const growth& g, std::uint64_t* capacities) {
  const unsigned first = counts.first, end = counts.end;
  const double factor = g.factor;
  auto labels_of = [&](unsigned p) { return counts.held[p] + counts.incoming[p]; };
  // Whether the labels so far lie in the partitions as a hash of distinct labels spreads them:
  // their counts vary from partition to partition about as much as their mean (a count's
  // variance over its mean, near 1 then, is known to about 0.01 over 16384 partitions). The
  // rest of the round will then bring each partition about the mean's share, however many it
  // holds now, and its deviation is that of the share alone.
  double mean = 0, spread_over_mean = 0;
  if (g.projected && end > first) {
    double sum = 0, squares = 0;
    for (unsigned p = first; p < end; ++p) {
      const double n = static_cast<double>(labels_of(p));
      sum += n;
      squares += n * n;
    }
    const double partitions = static_cast<double>(end - first);
    mean = sum / partitions;
    spread_over_mean = mean > 0 ? (squares / partitions - mean * mean) / mean : 0;
  }
  const bool pooled = g.projected && end - first >= least_pooled_partitions &&
                      mean >= least_pooled_mean && spread_over_mean <= most_pooled_spread;
  // The share's own deviation, and what the partitions' rates may vary beyond it.
  const double future = (factor - 1) * mean;
  const double pooled_deviation =
      std::sqrt(future + (factor - 1) * (factor - 1) * std::max(0.0, spread_over_mean - 1) * mean);
  for (unsigned p = first; p < end; ++p) {
    const std::uint64_t will_hold = labels_of(p);
    const double n = static_cast<double>(will_hold);
    const double deviation = g.projected ? std::sqrt(factor * (factor - 1) * n) : 0;
    const double labels = pooled ? n + future + pooled_deviations * pooled_deviation
                                 : n * factor + growth_deviations * deviation;
    capacities[p] =
        std::min(sized_region::most_capacity,
                 std::max(sized_region::capacity_for(will_hold),
                          sized_region::capacity_for(static_cast<std::uint64_t>(labels))));
  }
}

}  // namespace tagsift::internal
