// Tests of the pass's count of its work: the share done, as the meter reads it, never goes back,
// and reaches the whole once the file is written, whatever the rounds and the attempts.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "chunk_layout.h"
#include "label_pass.h"
#include "listings.h"
#include "progress_meter.h"
#include "reference_model.h"
#include "test_doubles.h"
#include "test_files.h"
#include "union_region.h"

namespace tagsift {
namespace {

using testing::sampling_file;

std::string listing(std::size_t lines, std::size_t pool, bool labelled = true) {
  std::mt19937_64 rng(lines);
  std::string out;
  auto label = [&] { out.append("L").append(std::to_string(10000 + rng() % pool), 1, 4); };
  for (std::size_t i = 0; i < lines; ++i) {
    if (labelled) {
      label();
    } else {
      out.append("ab");
    }
    out.append(" op ");
    label();
    out.append("\n");
  }
  return out;
}

TEST(pass_progress, never_goes_back_and_ends_at_the_whole) {
  // A listing with a hole of zero bytes in it, which the walks pass over unread.
  const std::string before_hole = listing(1000, 5000);
  const std::string sparse =
      before_hole + std::string(40 * 4096, '\0') + "\n" + listing(1000, 5000);
  const std::vector<byte_range> hole = {{before_hole.size(), before_hole.size() + 40 * 4096}};
  const struct {
    const char* name;
    std::string input;
    unsigned threads;
    std::uint64_t chunk, round_labels, round_bytes = 0;
    std::vector<byte_range> holes = {};
  } rows[] = {
      {"one walk", listing(3000, 5000), 1, 0, 0},
      {"threads, one round", listing(3000, 5000), 3, 997, 0},
      {"rounds of the union", listing(3000, 5000), 3, 997, 300},
      {"walk rounds", listing(3000, 5000), 2, 997, 20},
      {"one thread in chunks, rounds", listing(3000, 5000), 1, 4096, 50},
      {"no labelled line", listing(3000, 5000, false), 3, 997, 0},
      {"nothing to write in most parts", listing(30, 5000) + listing(3000, 5000, false), 4, 997, 0},
      // Every attempt in chunks fails for want of memory, the one walk does it.
      {"attempts that fail", listing(3000, 5000), 4, 0, 0, 1},
      // Chunks of three blocks: some walks go back to their start for the table.
      {"chunk walks again", testing::now_and_then_named(3000, 500, 3).input, 2, 9000, 0},
      {"a hole, one walk", sparse, 1, 0, 0, 0, hole},
      {"a hole, threads", sparse, 3, 997, 0, 0, hole},
  };
  for (const auto& row : rows) {
    testing::sparse_memory_file inner(row.input, row.holes);
    pass_progress progress;
    sampling_file file(inner, progress);
    pass_options options;
    options.block_size = 4096;
    options.threads = row.threads;
    options.chunk_size = row.chunk;
    options.round_labels = row.round_labels;
    options.round_bytes = row.round_bytes;
    options.progress = &progress;
    label_plan plan;
    ASSERT_EQ(plan_labels(file, options, &plan), 0) << row.name;
    write_report report;
    ASSERT_EQ(write_labels(file, plan, options, &report), 0) << row.name;
    EXPECT_EQ(inner.data, testing::reference_pass(row.input).text) << row.name;
    if (row.round_labels != 0) {
      EXPECT_GT(plan.rounds, 2u) << row.name;
    }
    EXPECT_GT(file.samples, 10u) << row.name;
    // The first round recounts its work as it narrows its range, and an attempt that fails
    // leaves the next to count its work again: the share may fall then, and only then.
    if (row.round_bytes == 0) {
      EXPECT_EQ(row.round_labels == 0 ? file.backwards : file.backwards_later, 0u) << row.name;
    }
    EXPECT_EQ(file.over, 0u) << row.name;
    const progress_reading end = progress.reading();
    EXPECT_GT(end.total, 0u) << row.name;
    EXPECT_EQ(end.done, end.total) << row.name;
  }
}

// `count` distinct labels whose hashes all lie in hash partition q of the threaded stage.
std::vector<std::string> labels_of_hash_partition(unsigned q, std::size_t count) {
  std::mt19937_64 rng(q);
  std::vector<std::string> out;
  while (out.size() < count) {
    const internal::label_key key =
        internal::key_of_tag(q << internal::split_bits, rng() & internal::tag_mask);
    std::string label(label_width, ' ');
    for (std::size_t k = 0; k < label_width; ++k) label[k] = static_cast<char>(key >> (8 * k));
    if (label.find('\0') == std::string::npos && label.find('\n') == std::string::npos) {
      out.push_back(label);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Listings of distinct labels under a round budget of a twentieth of them, read in chunks on one
// thread, so that each round starts with a read from the start of the file. The share drawn at
// the start of each round is about what the rounds done are of the whole, and the whole is
// reached: with the first round's narrowest width taken for every round's, thrice the rounds were
// counted and the run ended at four fifths; with its share kept as its count grew, it was shown
// two thirds; with the rounds counted by the hashes left rather than the labels, labels that
// share one hash partition were shown at 0% until the last round (the partition the first of
// the hashes: some 10,000 rounds counted) or at a third after the first of twenty (a partition
// halfway: three rounds counted).
TEST(pass_progress, rounds_are_counted_as_they_come) {
  const std::size_t lines = 40000;
  std::vector<std::string> spread;
  for (std::size_t i = 0; i < lines; ++i) spread.push_back(testing::numbered_label(i));
  const struct {
    const char* name;
    std::vector<std::string> labels;
  } rows[] = {
      {"labels spread over the hashes", spread},
      {"labels of the first hash partition", labels_of_hash_partition(0, lines)},
      {"labels of a hash partition halfway", labels_of_hash_partition(511, lines)},
  };
  for (const auto& row : rows) {
    std::string input, want;
    for (const std::string& label : row.labels) {
      input += label + "\n";
      want += "     \n";  // none recurs
    }
    testing::memory_file inner(input);
    pass_progress progress;
    sampling_file file(inner, progress);
    pass_options options;
    options.block_size = 4096;
    options.threads = 1;
    options.chunk_size = 1024;
    options.round_labels = row.labels.size() / 20;
    options.progress = &progress;
    label_plan plan;
    ASSERT_EQ(plan_labels(file, options, &plan), 0) << row.name;
    write_report report;
    ASSERT_EQ(write_labels(file, plan, options, &report), 0) << row.name;
    EXPECT_TRUE(inner.data == want) << row.name;
    EXPECT_EQ(file.backwards_later, 0u) << row.name;
    EXPECT_EQ(file.over, 0u) << row.name;
    const progress_reading end = progress.reading();
    EXPECT_EQ(end.done, end.total) << row.name << ": the run ends short of the whole";
    ASSERT_GE(plan.rounds, 10u) << row.name;
    ASSERT_EQ(file.drawn_at_start.size(), plan.rounds + 1)
        << row.name << ": a round that reads the start twice";
    // A round's work is a walk and a screen of every window, the writing's a pass over the file.
    const double round = 2.0 * static_cast<double>(internal::window_end(input.size()));
    const double whole =
        static_cast<double>(input.size()) + round * static_cast<double>(plan.rounds);
    // One round's width is any from half the budget's to the whole of it: its share may be
    // counted up to twice what it is.
    EXPECT_LE(file.drawn_at_start[1], 200 * round / whole)
        << row.name << ": after the first round of " << plan.rounds << ", the work done is "
        << 100 * round / whole << "% of the whole";
    // Halfway, the rounds done are counted from their mean: the share drawn is within a few
    // rounds of theirs.
    const std::size_t half = plan.rounds / 2;
    const double share = 100 * round * static_cast<double>(half) / whole;
    EXPECT_GE(file.drawn_at_start[half], share - 300 * round / whole)
        << row.name << ": after " << half << " rounds of " << plan.rounds;
    EXPECT_LE(file.drawn_at_start[half], share + 300 * round / whole)
        << row.name << ": after " << half << " rounds of " << plan.rounds;
  }
}

}  // namespace
}  // namespace tagsift
