// Tests of the union screen: its stages against the plain loop they stand for, and the line
// starts it skips.
#include "union_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "label_pass.h"
#include "reference_model.h"
#include "test_files.h"

namespace tagsift::internal {
namespace {

// The stages the obvious way: stage s holds the chunks [end(s - 1), end(s)), its filter the
// lines of the chunks before its last; one stage when the stages would hold more than twice the
// lines.
struct naive_stages {
  unsigned count;
  std::vector<unsigned> stage_of, first_holding;
  std::vector<std::uint64_t> before, labels;

  explicit naive_stages(const std::vector<std::uint64_t>& lines) {
    const std::size_t chunks = lines.size();
    before.assign(chunks + 1, 0);
    for (std::size_t c = 0; c < chunks; ++c) before[c + 1] = before[c] + lines[c];
    count = static_cast<unsigned>(std::min<std::size_t>(screen_stages::most_stages, chunks));
    auto end = [&](unsigned s) { return (s + 1) * chunks / count; };
    std::uint64_t staged = 0;
    for (unsigned s = 0; s < count; ++s) staged += before[end(s) - 1];
    if (staged > 2 * before[chunks]) count = 1;
    for (unsigned s = 0; s < count; ++s) labels.push_back(before[end(s) - 1]);
    for (std::size_t c = 0; c < chunks; ++c) {
      unsigned s = 0;
      while (end(s) <= c) ++s;
      stage_of.push_back(s);
      unsigned f = 0;
      while (f < count && end(f) - 1 <= c) ++f;
      first_holding.push_back(f);
    }
  }
};

TEST(screen_stages, match_the_plain_loop) {
  std::mt19937_64 rng(3);
  std::vector<std::vector<std::uint64_t>> cases = {
      {0},
      {5},
      {0, 0, 0},
      {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3},
  };
  for (std::size_t chunks : {2, 15, 16, 17, 33, 100, 1000}) {
    for (int shape = 0; shape < 3; ++shape) {
      std::vector<std::uint64_t> lines(chunks);
      for (std::size_t c = 0; c < chunks; ++c) {
        // Spread evenly, gathered at the end, or scattered and sparse.
        lines[c] = shape == 0 ? 10 : shape == 1 ? (c + 3 > chunks ? 1000 : 0) : rng() % 4 == 0;
      }
      cases.push_back(lines);
    }
  }
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::vector<std::uint64_t>& lines = cases[k];
    const std::string where =
        "case " + std::to_string(k) + ", " + std::to_string(lines.size()) + " chunks";
    const naive_stages want(lines);
    screen_stages got;
    ASSERT_TRUE(got.init(system_memory(), lines.data(), lines.size())) << where;
    ASSERT_EQ(got.count(), want.count) << where;
    for (unsigned s = 0; s < want.count; ++s) EXPECT_EQ(got.labels(s), want.labels[s]) << where;
    for (std::size_t c = 0; c < lines.size(); ++c) {
      EXPECT_EQ(got.stage_of(c), want.stage_of[c]) << where << ", chunk " << c;
      EXPECT_EQ(got.first_holding(c), want.first_holding[c]) << where << ", chunk " << c;
      EXPECT_EQ(got.screens(c), want.before[c] != 0 && want.labels[want.stage_of[c]] != 0)
          << where << ", chunk " << c;
    }
  }
}

}  // namespace
}  // namespace tagsift::internal

namespace tagsift {
namespace {

using namespace std::string_literals;

// The screen skips the windows at labelled line starts; a line start that is not labelled is
// screened like any window, and its key may be that of an earlier chunk's label.
TEST(union_screen, screens_line_starts_that_are_not_labelled) {
  const std::string filler = "      x\n      y\n      z\n";
  const struct {
    const char* name;
    std::string input;
  } rows[] = {
      {"a line of a zero byte and a line feed", "\0QRST a\n"s + filler + "\0\nqq\n"s},
      {"a short line ending after a zero byte", "AB\0CD a\n"s + filler + "AB\0\nqq\n"s},
      {"a last line too short for a label", "AB\0CD a\n"s + filler + "\nAB\0C"s},
      {"a labelled line whose label recurs later", "ABCDE a\n"s + filler + "ABCDE\n"},
  };
  for (const auto& row : rows) {
    const testing::reference_result want = testing::reference_pass(row.input);
    ASSERT_NE(want.text.substr(0, 1), " ") << row.name << ": the first line must be starred";
    for (std::uint64_t chunk : {5, 16, 23}) {
      pass_options options;
      options.threads = 2;
      options.chunk_size = chunk;
      options.block_size = 64;
      testing::memory_file file(row.input);
      write_report report;
      ASSERT_EQ(label_pass(file, options, &report), 0) << row.name;
      EXPECT_EQ(file.data, want.text) << row.name << ", chunks of " << chunk;
    }
  }
}

// The screen reads a chunk in blocks, and carries from each to the next whether the next one's
// first window starts a line. A window that starts a block inside a line is screened like any
// other: here it is the only one that names the waiting label of the first line.
TEST(union_screen, screens_a_window_that_starts_a_block_inside_a_line) {
  constexpr std::size_t chunk = 128, block = 64;
  constexpr std::size_t window =
      chunk + block;  // the first window of the second chunk's second block
  const struct {
    const char* name;
    std::size_t line_start;  // of the line that holds the window
  } rows[] = {
      {"a line that starts one byte before the block", window - 1},
      {"a line that starts three bytes before the block", window - 3},
      {"a line that starts in the block before", window - 9},
  };
  for (const auto& row : rows) {
    // Lines of dots, whose labels recur, around the two that hold the label QRSTU.
    std::string input(3 * chunk, '.');
    for (std::size_t i = 7; i < input.size(); i += 8) input[i] = '\n';
    auto put = [&](std::size_t at, std::string_view bytes) {
      std::copy(bytes.begin(), bytes.end(), input.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(0, "QRSTU a\n");
    put(row.line_start - 1, "\n");
    for (std::size_t i = row.line_start; i < window; ++i) input[i] = 'x';
    put(window, "QRSTU\n");
    const testing::reference_result want = testing::reference_pass(input);
    ASSERT_EQ(want.text.substr(0, 6), "*QRSTU") << row.name;
    for (bool vector : {false, true}) {
      pass_options options;
      options.threads = 2;
      options.chunk_size = chunk;
      options.block_size = block;
      options.vector_code = vector;
      testing::memory_file file(input);
      write_report report;
      ASSERT_EQ(label_pass(file, options, &report), 0) << row.name;
      EXPECT_EQ(file.data, want.text) << row.name << (vector ? ", vector code" : ", portable code");
    }
  }
}

}  // namespace
}  // namespace tagsift
