// Tests of the threaded stage: the same result as the reference model whatever the threads,
// chunks, rounds and blocks, on files small enough to cross every chunk edge.
#include "threaded_planner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "label_pass.h"
#include "test_files.h"

namespace tagsift {
namespace {

using namespace std::string_literals;
using testing::describe_options;
using testing::memory_file;
using testing::reference_pass;

struct threaded_result {
  std::string text;
  write_report report;
  label_plan plan;
  io_status status = 0;
};

// Plans over an in-memory file, then writes into that same file. The write runs only when planning
// returned 0, so status holds the first failure, and text is the file's content at whichever point
// the run stopped.
threaded_result run_threaded(const std::string& input, const pass_options& options) {
  memory_file file(input);
  threaded_result r;
  r.status = plan_labels(file, options, &r.plan);
  if (r.status == 0) r.status = write_labels(file, r.plan, options, &r.report);
  r.text = file.data;
  return r;
}

// Listings with many labels from a pool of `pool`, so that labels wait across chunk ends.
std::string pooled_listing(std::mt19937_64& rng, std::size_t lines, std::size_t pool) {
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The s suffix keeps the embedded zero bytes; a plain literal would end at the first one,
  // leaving "AB" and an empty string instead of five-byte labels.
  static const std::string specials[] = {"     ", "AB\0CD"s, "\xFF\xFF\xFF\xFF\xFF", "\0\0\0\0\0"s};
  auto label = [&]() {
    if (pick(8) == 0) return specials[pick(4)];
    std::string l = "L";
    // Adding 10000 and skipping the first digit pads the number to four digits: 37 gives "10037",
    // then "L0037". Labels stay distinct only while the pool is at most 10000.
    l.append(std::to_string(10000 + pick(pool)), 1, 4);
    return l;
  };
  std::string out;
  for (std::size_t l = 0; l < lines; ++l) {
    switch (pick(8)) {
      case 0:
        // Zero to four bytes, so the line is empty or too short to hold a label.
        out.append(pick(5), 'x');
        break;
      case 1:
        out += label();
        break;  // a label and its line feed
      default:
        out += label();
        out += pick(2) ? " op " : "  ";
        if (pick(2)) out += label();
    }
    // The last line loses its line ending half the time, so files ending in the middle of a line
    // are covered too.
    if (l + 1 < lines || pick(2)) out += pick(4) ? "\n" : "\r\n";
  }
  return out;
}

TEST(threaded_pass, matches_reference_model) {
  // Every thread count with every chunk size once, the rounds forced or not in turn.
  std::vector<pass_options> option_sets;
  const unsigned thread_counts[] = {1, 2, 3, 5};
  const std::uint64_t chunks[] = {7, 16, 61, 500};
  const std::uint64_t round_labels[] = {0, 2, 9};
  for (unsigned t = 0; t < 4; ++t) {
    for (unsigned c = 0; c < 4; ++c) {
      pass_options o;
      o.threads = thread_counts[t];
      o.chunk_size = chunks[c];
      o.round_labels = round_labels[(t + c) % 3];
      o.block_size = 64;
      option_sets.push_back(o);
    }
  }
  // An index is 4 * t + c, so 5 is two threads with chunks of 16, 9 is three threads with 16, and
  // 14 is five threads with 61. Reordering the arrays above moves these overrides to other
  // combinations.
  option_sets[5].vector_code = false;
  option_sets[9].max_pending = 2;
  option_sets[14].max_pending = 1;
  std::mt19937_64 rng(2026);
  for (int i = 0; i < 200; ++i) {
    // Pools of at most 40 labels make repeats common in the longer files: i = 59 gives 60 lines
    // drawing on 20 labels.
    const std::string input = pooled_listing(rng, 1 + i % 60, 1 + i % 40);
    const testing::reference_result want = reference_pass(input);
    for (const pass_options& options : option_sets) {
      const threaded_result got = run_threaded(input, options);
      ASSERT_EQ(got.status, 0) << "file " << i << ", " << describe_options(options);
      ASSERT_EQ(got.text, want.text) << "file " << i << ", " << describe_options(options);
      ASSERT_EQ(got.report.unfit_stars, want.unfit_stars)
          << "file " << i << ", " << describe_options(options);
      ASSERT_EQ(got.report.first_unfit_line, want.first_unfit_line)
          << "file " << i << ", " << describe_options(options);
    }
  }
}

TEST(threaded_pass, output_does_not_depend_on_threads_chunks_or_rounds) {
  std::mt19937_64 rng(7);
  std::string input;
  while (input.size() < (std::size_t{300} << 10)) input += pooled_listing(rng, 100, 3000);
  // The baseline is this same stage under default options, so the test shows agreement between
  // settings, not with the reference model.
  const std::string want = run_threaded(input, pass_options{}).text;
  const struct {
    unsigned threads;
    std::uint64_t chunk, round_labels;
    std::size_t block;
  } rows[] = {{1, 4096, 0, 1 << 20}, {4, 10007, 0, 4096}, {8, 65536, 1000, 1 << 20},
              {3, 777, 700, 512},    {16, 3000, 0, 64},   {2, 150000, 0, 100000}};
  for (const auto& row : rows) {
    pass_options o;
    o.threads = row.threads;
    o.chunk_size = row.chunk;
    o.round_labels = row.round_labels;
    o.block_size = row.block;
    const threaded_result got = run_threaded(input, o);
    EXPECT_EQ(got.status, 0) << describe_options(o);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both texts of 300 KiB or more.
    EXPECT_TRUE(got.text == want) << describe_options(o);
    if (row.round_labels != 0) {
      // A limit that never split the work would leave the rounds untested.
      EXPECT_GT(got.plan.rounds, 1u) << describe_options(o);
    }
  }
}

}  // namespace
}  // namespace tagsift
