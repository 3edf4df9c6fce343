// Tests of the pass's count of its work: the share done, as the meter shows it, never goes back,
// and reaches the whole once the file is written, whatever the rounds.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "label_pass.h"
#include "reference_model.h"
#include "test_doubles.h"
#include "test_files.h"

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
  const struct {
    const char* name;
    std::string input;
    unsigned threads;
    std::uint64_t chunk, round_labels;
  } rows[] = {
      {"one walk", listing(3000, 5000), 1, 0, 0},
      {"threads, one round", listing(3000, 5000), 3, 997, 0},
      {"rounds of the union", listing(3000, 5000), 3, 997, 300},
      {"walk rounds", listing(3000, 5000), 2, 997, 20},
      {"one thread in chunks, rounds", listing(3000, 5000), 1, 4096, 50},
      {"no labelled line", listing(3000, 5000, false), 3, 997, 0},
      {"nothing to write in most parts", listing(30, 5000) + listing(3000, 5000, false), 4, 997, 0},
  };
  for (const auto& row : rows) {
    testing::memory_file inner(row.input);
    pass_progress progress;
    sampling_file file(inner, progress);
    pass_options options;
    options.block_size = 4096;
    options.threads = row.threads;
    options.chunk_size = row.chunk;
    options.round_labels = row.round_labels;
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
    EXPECT_EQ(file.backwards, 0u) << row.name;
    EXPECT_EQ(file.over, 0u) << row.name;
    EXPECT_GT(progress.total.load(), 0u) << row.name;
    EXPECT_EQ(progress.done.load(), progress.total.load()) << row.name;
  }
}

}  // namespace
}  // namespace tagsift
