// Tests of the rounds, as tables with no threads and no file: the width a range narrows to, by
// the share of it that fits or where the labels lie, and the width the next round starts at; the
// count of rounds by hashes without a sample, and by where the sample's labels lie when they are
// spread, crowded into the first hash partition or into one halfway.
#include "rounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tagsift::internal {
namespace {

constexpr std::uint64_t span = hash_range::partition_span;
constexpr std::uint64_t halfway = hash_space / 2;

std::vector<std::uint64_t> sample_of(unsigned crowded, std::uint64_t labels) {
  std::vector<std::uint64_t> sample(round_count::hash_partitions);
  sample[crowded] = labels;
  return sample;
}

TEST(rounds, counts_the_rounds_by_where_the_labels_lie) {
  const std::vector<std::uint64_t> spread(round_count::hash_partitions, 100);
  const struct {
    const char* name;
    std::vector<std::uint64_t> sample;  // empty: none
    std::vector<hash_range> over;       // rounds over, in turn
    hash_range now;                     // the round now
    std::uint64_t want;
  } rows[] = {
      {"no sample: by hashes", {}, {}, {0, hash_space / 4}, 4},
      {"no sample, a round over: by the hashes done",
       {},
       {{0, hash_space / 4}},
       {hash_space / 4, hash_space / 2},
       4},
      {"spread labels: as by hashes", spread, {}, {0, hash_space / 4}, 4},
      {"crowded into the first partition: an eighth of it a round",
       sample_of(0, 1000),
       {},
       {0, span / 8},
       8},
      {"crowded halfway, the first round below them: by hashes",
       sample_of(512, 1000),
       {},
       {0, hash_space / 4},
       4},
      {"crowded halfway, a round over that held none: still by hashes",
       sample_of(512, 1000),
       {{0, hash_space / 4}},
       {hash_space / 4, halfway},
       4},
      {"crowded halfway, a round over that held half: one more",
       sample_of(512, 1000),
       {{0, halfway + span / 2}},
       {halfway + span / 2, hash_space},
       2},
      {"the last hashes: no round more",
       spread,
       {{0, hash_space - 1}},
       {hash_space - 1, hash_space},
       2},
  };
  for (const auto& row : rows) {
    round_count count;
    if (!row.sample.empty()) count.set_sample(row.sample);
    for (const hash_range& r : row.over) count.round_over(r.lo, r.hi);
    EXPECT_EQ(count.rounds(row.over.size(), row.now), row.want) << row.name;
  }
}

TEST(rounds, labels_below_a_hash_are_those_of_the_partitions_below_and_its_share) {
  round_count count;
  EXPECT_EQ(count.labels_below(hash_space), 0) << "no sample";
  count.set_sample(sample_of(3, 800));
  EXPECT_EQ(count.labels_below(3 * span), 0);
  EXPECT_EQ(count.labels_below(3 * span + span / 4), 200);
  EXPECT_EQ(count.labels_below(4 * span), 800);
  EXPECT_EQ(count.labels_below(hash_space), 800);
}

// The hash past lo below which k of `labels` labels lie, spread evenly over [from, to).
auto spread_over(std::uint64_t from, std::uint64_t to, std::uint64_t labels) {
  return [=](double k) {
    return from + static_cast<std::uint64_t>(std::min(1.0, k / static_cast<double>(labels)) *
                                             static_cast<double>(to - from));
  };
}

TEST(rounds, a_range_narrows_to_the_share_that_fits_placed_by_the_labels) {
  constexpr std::uint64_t all = hash_space, lots = std::uint64_t{1} << 50;
  constexpr std::uint64_t last = hash_space - span;  // the last hash partition's first hash
  const struct {
    const char* name;
    narrowing n;
    bool crowded_at_end;  // the labels in the last hash partition, else spread over the range
    std::uint64_t want;
  } rows[] = {
      {"labels past their budget: their share of the width, less a sixteenth",
       {0, all, 2000, 0, 0, 0, lots, 1000, lots},
       false,
       all / 2 * 15 / 16},
      {"bytes past the budget: the share of what is not held",
       {0, all, 2000, 3000, 1000, 0, 2000, lots, lots},
       false,
       all / 2 * 15 / 16},
      {"what is held leaves no room: halved, less a sixteenth",
       {0, all, 2000, 3000, 2500, 0, 2000, lots, lots},
       false,
       all / 2 * 15 / 16},
      {"the fullest partition past its bound",
       {0, all, 2000, 0, 0, 400, lots, lots, 100},
       false,
       all / 4 * 15 / 16},
      {"labels crowded into the last partition: cut where the counts place them",
       {0, all, 2000, 0, 0, 0, lots, 1000, lots},
       true,
       last + span * 15 / 32},
      {"one label left: the width's share, never a hash at a time",
       {span, all - span, 1, 3000, 2500, 0, 2000, lots, lots},
       true,
       (all - span) / 2 * 15 / 16},
  };
  for (const auto& row : rows) {
    const auto holding = row.crowded_at_end
                             ? spread_over(last, all, row.n.labels)
                             : spread_over(row.n.lo, row.n.lo + row.n.width, row.n.labels);
    const std::uint64_t got = narrowed_width(row.n, holding);
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(row.want), 2) << row.name;
  }
}

TEST(rounds, the_next_round_starts_at_the_share_of_the_budget_the_last_region_took) {
  const struct {
    const char* name;
    std::uint64_t width, region_bytes, byte_budget, want;
  } rows[] = {
      {"an empty region: every hash left", 1000, 0, 4096, hash_space},
      {"a region of twice the budget: half the width", 1 << 20, 8192, 4096, 1 << 19},
      {"a region of a tenth of it: ten times, at most every hash", hash_space / 4, 100, 1000,
       hash_space},
      {"a region far past it: one hash at least", 10, 1 << 30, 1, 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(next_width(row.width, row.region_bytes, row.byte_budget), row.want) << row.name;
  }
}

}  // namespace
}  // namespace tagsift::internal
