// Tests of the count of rounds, as a table: by hashes without a sample, and by where the sample's
// labels lie when they are spread, crowded into the first hash partition or into one halfway.
#include "round_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tagsift::internal {
namespace {

// Checks how many rounds a round_count expects in all and how many sampled labels it places below
// a hash. Each row of the table starts a new count, gives it the sample if there is one, then the
// ranges already over, and only then asks for the total. The samples are made by hand, as one
// number of labels for each hash partition, so the wanted values follow from simple shares.
constexpr std::uint64_t span = hash_range::partition_span;
constexpr std::uint64_t halfway = hash_space / 2;

std::vector<std::uint64_t> sample_of(unsigned crowded, std::uint64_t labels) {
  // Every partition starts at zero labels. The index below is not checked, so crowded must be less
  // than hash_partitions.
  std::vector<std::uint64_t> sample(round_count::hash_partitions);
  sample[crowded] = labels;
  return sample;
}

// The total is the rounds over plus what is left, measured by the round now. With 1000 labels in
// the first partition, a round of span / 8 takes 125 of them: 1000 / 125 = 8. After one round that
// took 500, the round now takes the other 500: 1 + 1 = 2.
TEST(round_count, counts_the_rounds_by_where_the_labels_lie) {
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
    // Leaving set_sample uncalled is what makes a row one without a sample.
    if (!row.sample.empty()) count.set_sample(row.sample);
    for (const hash_range& r : row.over) count.round_over(r.lo, r.hi);
    EXPECT_EQ(count.rounds(row.over.size(), row.now), row.want) << row.name;
  }
}

TEST(round_count, labels_below_a_hash_are_those_of_the_partitions_below_and_its_share) {
  round_count count;
  EXPECT_EQ(count.labels_below(hash_space), 0) << "no sample";
  count.set_sample(sample_of(3, 800));
  EXPECT_EQ(count.labels_below(3 * span), 0);
  // Labels count as even within their partition, so a quarter of its width holds 800 / 4 = 200.
  EXPECT_EQ(count.labels_below(3 * span + span / 4), 200);
  EXPECT_EQ(count.labels_below(4 * span), 800);
  EXPECT_EQ(count.labels_below(hash_space), 800);
}

}  // namespace
}  // namespace tagsift::internal
