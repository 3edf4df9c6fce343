// The rounds of a reading in chunks: the width a round's range narrows to and the next one starts
// at, and their count for the progress, from where a sample of the labels lies over the hashes.
// Functions of the sizes the union and the lists report, with no threads and no file; none of
// them decides a line's form. Tested by rounds_test.cpp, and through whole runs
// (threaded_stage_test.cpp, pass_progress_test.cpp).
#pragma once

#include <algorithm>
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

// What a narrowing of a round's range weighs: the range, its labels with the wave's and the bytes
// they would take, the bytes held already (the union and the wave's lists), the labels of the
// fullest partition, and the budgets.
struct narrowing {
  std::uint64_t lo, width;
  std::uint64_t labels, bytes, held, fullest;
  std::uint64_t byte_budget, label_budget, partition_bound;
};

// The width the range narrows to, 1 to width - 1. What its labels take beyond the memory held
// now, the region's growth and the filters past the lists, falls with the labels about in
// proportion, and so does the fullest partition. So the range is cut to hold the share of its
// labels that would fit the tightest of them, less a sixteenth for what does not fall in
// proportion, rather than halved: a halved range may hold as little as half the budget, and take
// twice the rounds. Halved when nothing held leaves room. holding(k) is the hash past lo below
// which the union's counts place k labels (waiting_union::hash_holding): where the labels crowd a
// few hash partitions, the cut is placed by those counts, since a cut at the share of the width
// alone narrowed such a range below them, and the rounds that held none read the file for
// nothing, or past them, and narrowed again. Labels spread over the hashes are cut at the share
// of the width, which the counts, placing them within a partition by its share of the
// partition's hashes, would only make coarser.
template <typename Holding>
std::uint64_t narrowed_width(const narrowing& n, Holding&& holding) {
  double share = 1;
  if (n.labels > n.label_budget) share = static_cast<double>(n.label_budget) / n.labels;
  if (n.fullest > n.partition_bound) {
    share = std::min(share, static_cast<double>(n.partition_bound) / n.fullest);
  }
  if (n.bytes > n.byte_budget) {
    share = n.byte_budget > n.held && n.bytes > n.held
                ? std::min(share, static_cast<double>(n.byte_budget - n.held) / (n.bytes - n.held))
                : std::min(share, 0.5);
  }
  // Cut at the share of the width, unless the counts place fewer than half the labels kept below
  // that cut, or more than twice as many: then where they place them, at least a label's share
  // (a range cut where the first of its labels lies would hold none). The counts place a cut only
  // where they keep fewer labels than the range holds, so that each cut by them takes labels off:
  // kept at a label while the range holds one, a cut by them lay at the range's end, took a hash
  // off at a time, and the narrowing never ended.
  std::uint64_t narrowed =
      static_cast<std::uint64_t>(static_cast<double>(n.width) * share * 15 / 16);
  const double kept = std::max(1.0, static_cast<double>(n.labels) * share * 15 / 16);
  if (kept < static_cast<double>(n.labels) &&
      (n.lo + narrowed < holding(kept / 2) || n.lo + narrowed > holding(2 * kept))) {
    const std::uint64_t by_counts = holding(kept) - n.lo;
    if (by_counts < n.width) narrowed = by_counts;
  }
  return std::clamp<std::uint64_t>(narrowed, 1, n.width - 1);
}

// After a round's last merge, over a range of `width`, its region taking `region_bytes`: the
// width the next round starts at, the share of the budget that the round's region took of it.
// The lists of a round's first wave hold every label of its range at the start, and the pieces
// they take are held to the round's end: begun over all the hashes left, a round's lists would
// take what its region could have, every round. A round whose region is empty starts over all
// of them.
std::uint64_t next_width(std::uint64_t width, std::uint64_t region_bytes,
                         std::uint64_t byte_budget);

}  // namespace tagsift::internal
