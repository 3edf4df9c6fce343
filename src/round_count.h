// The rounds of a reading in chunks as its progress counts them, from where a sample of its
// labels lies over the hashes. Counts only: it decides nothing of the result. Tested by
// round_count_test.cpp, and through the meter of whole runs (pass_progress_test.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "union_lists.h"
#include "union_region.h"

namespace tagsift::internal {

class round_count {
 public:
  static constexpr unsigned hash_partitions = 1u << hash_partition_bits;

  // The sample: the labels of the first round's first wave, walked over every hash, in each hash
  // partition (labels[q] for q below hash_partitions).
  void set_sample(const std::vector<std::uint64_t>& labels);
  // The labels of the sample whose hash lies below h, those of h's hash partition taken as
  // spread evenly over its hashes; 0 without a sample.
  double labels_below(std::uint64_t h) const;
  // A round over [lo, hi) is over: notes whether it held some of the sample.
  void round_over(std::uint64_t lo, std::uint64_t hi) {
    rounds_with_labels_ += labels_below(hi) > labels_below(lo);
  }

  // The rounds, `before` of them over (covering [0, range.lo)) and the one now over `range`. In
  // the first round they are the labels over those of its range, which only narrows as its waves
  // come. After it, the rounds to come are the labels left over the mean labels of the rounds
  // done that held some: one round's width is any from half the budget's to the whole of it, so
  // a single one may count twice the rounds needed. Counted by hashes instead, the rounds of
  // labels that crowd a few hash partitions were counted hundreds of times too many or a few
  // times too few; by hashes they are still counted without a sample, or before a round that
  // held some of it (one narrowed below a crowded partition says nothing of how many a round
  // holds). While hashes are left, a round more at least.
  std::uint64_t rounds(std::uint64_t before, hash_range range) const;

 private:
  std::vector<std::uint64_t> below_;  // the sample's labels below each hash partition
  std::uint64_t rounds_with_labels_ = 0;
};

}  // namespace tagsift::internal
