// The rounds of a reading: the width the next one starts at, and their count for the progress.
#include "rounds.h"

#include <algorithm>
#include <cmath>

namespace tagsift::internal {

// Turns the counts into running sums, so that {3, 0, 5} gives 0, 3, 3, 8 and stays at 8;
// partitions past the end of labels count as empty.
void round_count::set_sample(const std::vector<std::uint64_t>& labels) {
  below_.assign(hash_partitions + 1, 0);
  for (unsigned q = 0; q < hash_partitions; ++q) {
    below_[q + 1] = below_[q] + (q < labels.size() ? labels[q] : 0);
  }
}

double round_count::labels_below(std::uint64_t h) const {
  if (below_.empty()) return 0;
  constexpr std::uint64_t span = hash_range::partition_span;
  const std::uint64_t q = std::min<std::uint64_t>(h / span, hash_partitions);
  const double below = static_cast<double>(below_[q]);
  // The last entry is the whole sample, with no entry after it to interpolate towards.
  if (q == hash_partitions) return below;
  const double in = static_cast<double>(below_[q + 1] - below_[q]);
  return below + in * static_cast<double>(h - q * span) / static_cast<double>(span);
}

std::uint64_t round_count::rounds(std::uint64_t before, hash_range range) const {
  const double all = labels_below(hash_space);
  const double done = labels_below(before == 0 ? range.hi : range.lo);
  std::uint64_t rounds = 0;
  if (all > 0 && done > 0 && (before == 0 || rounds_with_labels_ != 0)) {
    // With 2 rounds over, both holding labels, and 40 of 100 labels below range.lo, this gives 2 +
    // 60 * 2 / 40 = 5.
    const double more =
        before == 0 ? all / done
                    : before + (all - done) * static_cast<double>(rounds_with_labels_) / done;
    // Capped before the cast, since a tiny done can make the quotient too large for the integer.
    rounds = static_cast<std::uint64_t>(std::ceil(std::min(more, 1e15)));
  } else {
    // By hashes, rounded up: 2 rounds that covered a quarter of them give 2 + 6 = 8. The divisor
    // must not be zero.
    rounds = before == 0 ? (hash_space + range.hi - 1) / range.hi
                         : before + ((hash_space - range.lo) * before + range.lo - 1) / range.lo;
  }
  const std::uint64_t left = before == 0 ? hash_space - range.hi : hash_space - range.lo;
  return std::max(rounds, before + 1 + (before == 0 && left != 0));
}

std::uint64_t next_width(std::uint64_t width, std::uint64_t region_bytes,
                         std::uint64_t byte_budget) {
  if (region_bytes == 0) return hash_space;
  const double share = static_cast<double>(byte_budget) / static_cast<double>(region_bytes);
  // A region that took half the budget doubles the width; the lower bound of 1 keeps the next
  // range from being empty.
  return static_cast<std::uint64_t>(
      std::min(static_cast<double>(hash_space), std::max(1.0, static_cast<double>(width) * share)));
}

}  // namespace tagsift::internal
