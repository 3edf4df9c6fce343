// Tests of the union screen: its stages' filters, which must hold every line a chunk can star,
// the line starts it skips, the windows at the starts of its blocks, the byte sets of every
// earlier wave, and the holes it does not read.
#include "union_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "label_pass.h"
#include "listings.h"
#include "reference_model.h"
#include "run_pass.h"
#include "test_doubles.h"
#include "test_files.h"
#include "union_waves.h"

namespace tagsift::internal {
namespace {

// A union that holds lines[c] waiting lines, of distinct random keys, in each chunk c; the keys
// of chunk c in keys[c].
struct filled_union {
  waiting_lists lists;
  waiting_union lines_of;
  std::vector<plan_part> parts;
  std::vector<std::vector<label_key>> keys;

  ::testing::AssertionResult fill(const std::vector<std::uint64_t>& lines, std::mt19937_64& rng) {
    const std::size_t chunks = lines.size();
    std::uint64_t most = 1;
    for (std::uint64_t n : lines) most = std::max(most, n);
    parts.resize(chunks);
    keys.assign(chunks, {});
    if (!lists.init(system_memory(), chunks, 1, most) ||
        !lines_of.init(system_memory(), chunks, most, 1)) {
      return ::testing::AssertionFailure() << "no memory for the union";
    }
    lines_of.start({0, hash_space});
    if (!lists.start(lines_of.range(), chunks)) {
      return ::testing::AssertionFailure() << "no memory for the lists";
    }
    std::set<label_key> used;
    for (std::size_t c = 0; c < chunks; ++c) {
      pending_table table;
      if (!parts[c].starred.reset(system_memory(), most) ||
          !table.init(system_memory(), most + 1, 4) || !table.make_room(lines[c])) {
        return ::testing::AssertionFailure() << "no memory for chunk " << c;
      }
      while (keys[c].size() < lines[c]) {
        const label_key key = rng() & key_mask;
        if (!used.insert(key).second) continue;
        table.insert(key, keys[c].size());
        keys[c].push_back(key);
      }
      if (!lists.sink(0, c).take(table) || !lists.file_list(0, c)) {
        return ::testing::AssertionFailure() << "no memory for the list of chunk " << c;
      }
    }
    if (!testing::merge_whole_wave(lines_of, lists, 0, chunks, 0, parts)) {
      return ::testing::AssertionFailure() << "no memory for the union's region";
    }
    lines_of.add_up_lines();
    return ::testing::AssertionSuccess();
  }
};

bool in_set(const byte_set& set, unsigned byte) { return (set[byte >> 4] >> (byte & 15)) & 1; }

// What the stages are for: a window of chunk c can star any waiting line of a chunk before c, so
// every such line must be in the filter that chunk c is screened against, with its bytes in the
// filter's sets; and the stages' filters together hold no more than twice the lines, or one
// filter serves every chunk.
TEST(union_screen_stages, every_line_a_chunk_can_star_is_in_its_filter) {
  std::mt19937_64 rng(3);
  std::vector<std::vector<std::uint64_t>> cases = {
      {0},
      {5},
      {0, 0, 0},
      {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3},
  };
  for (std::size_t chunks : {2, 15, 16, 17, 33, 100, 1000}) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<std::uint64_t> lines(chunks);
      for (std::size_t c = 0; c < chunks; ++c) {
        // Spread evenly, gathered at the end, scattered and sparse, or gathered at the end with
        // a few early lines, which every later stage's filter holds.
        const bool end = c + 3 > chunks;
        lines[c] = shape == 0   ? 10
                   : shape == 1 ? (end ? 1000 : 0)
                   : shape == 2 ? rng() % 4 == 0
                                : (end ? 1000 : c % 10 == 0);
      }
      cases.push_back(lines);
    }
  }
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::vector<std::uint64_t>& lines = cases[k];
    const std::string where =
        "case " + std::to_string(k) + ", " + std::to_string(lines.size()) + " chunks";
    filled_union u;
    ASSERT_TRUE(u.fill(lines, rng)) << where;
    screen_stages stages;
    ASSERT_TRUE(stages.init(system_memory(), u.lines_of.lines_per_chunk(), lines.size())) << where;
    auto filters = std::make_unique<stage_filters>();
    ASSERT_TRUE(filters->init(system_memory(), stages)) << where;
    for (unsigned s = 0; s < slices; ++s) filters->add(u.lines_of, stages, s);

    std::uint64_t total = 0, staged = 0;
    for (std::uint64_t n : lines) total += n;
    for (unsigned s = 0; s < stages.count(); ++s) staged += stages.labels(s);
    EXPECT_TRUE(stages.count() == 1 || staged <= 2 * total)
        << where << ": " << stages.count() << " stages hold " << staged << " of " << total;

    std::uint64_t before = 0;  // the lines of the chunks before c
    for (std::size_t c = 0; c < lines.size(); before += lines[c], ++c) {
      ASSERT_EQ(stages.screens(c), before != 0) << where << ", chunk " << c;
      if (before == 0) continue;
      const unsigned s = stages.stage_of(c);
      ASSERT_LT(s, stages.count()) << where << ", chunk " << c;
      EXPECT_GE(stages.labels(s), before) << where << ", chunk " << c << ": a filter too small";
      const filter_view view = filters->view(s, u.lines_of.key_bytes_before(c));
      for (std::size_t d = 0; d < c; ++d) {
        for (label_key key : u.keys[d]) {
          bool bytes_in = true;
          for (unsigned b = 0; b < label_width; ++b) {
            bytes_in &= in_set(view.position_bytes[b], (key >> (8 * b)) & 0xFF);
          }
          ASSERT_TRUE(view.may_hold(key) && bytes_in)
              << where << ": a line of chunk " << d << " is not in the filter of chunk " << c;
        }
      }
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
      // Its window reads the 0xFF past the file's end, in a block of no zero byte.
      {"a last line too short for a label, named past the end", "ABCD\xFF a\n" + filler + "\nABCD"},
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

// A chunk is screened by the bytes of the labels of every chunk before it, those of the first
// waves as well as the last: here the only window that recurs the first line's label lies many
// waves on, past lines whose labels hold none of its bytes.
TEST(union_screen, screens_by_the_bytes_of_the_labels_of_every_earlier_wave) {
  std::string filler;
  for (int l = 0; l < 100; ++l) filler += "      x\n";
  const struct {
    const char* name;
    std::string input;
  } rows[] = {
      {"a label named again at the file's end", "QRSTU a\n" + filler + "QRSTU\n"},
      {"a label named again inside the last line", "QRSTU a\n" + filler + "x QRSTU y\n"},
      {"a label of a zero byte named again", "QR\0ST a\n"s + filler + "x QR\0zz\n"s},
  };
  for (const auto& row : rows) {
    const testing::reference_result want = testing::reference_pass(row.input);
    ASSERT_EQ(want.text.substr(0, 1), "*") << row.name << ": the first line must be starred";
    for (unsigned threads : {2u, 3u}) {
      for (screen_filters filters : {screen_filters::built, screen_filters::skipped}) {
        pass_options options;
        options.threads = threads;
        options.chunk_size = 16;
        options.block_size = 64;
        options.union_filters = filters;
        const testing::pass_run got = testing::run_pass(row.input, options);
        ASSERT_EQ(got.status, 0) << row.name;
        EXPECT_EQ(testing::first_difference(got.text, want.text), "")
            << row.name << ", " << testing::describe_options(options);
      }
    }
  }
}

using testing::padded;
using testing::piece;
using testing::sparse_of;
using testing::sparse_text;

// The screen does not read the inside of a hole: every window that starts there has key 0, and
// one lookup stands for them all, whether in a chunk that lies wholly inside the hole or from a
// block's first window inside one. With the filters built or skipped, the result is the
// reference model's, and the reading (the chunk walks and the screen) reads at most a block of
// each hole at each edge twice.
TEST(union_screen, passes_over_the_inside_of_holes) {
  constexpr std::size_t block = 64, chunk = 4 * block, many = 12 * block;
  const struct {
    const char* name;
    sparse_text file;
  } rows[] = {
      {"a label of key 0 waits for the chunks inside a hole",
       sparse_of({{padded("\0ZERO x\nABCDE y\n"s, chunk), many}, {"\nABCDE z\n"}})},
      {"a label waits across a hole for a line past it",
       sparse_of({{padded("ABCDE x\n", chunk), many}, {"\nABCDE\n"}})},
      {"a hole from inside a chunk to inside another",
       sparse_of(
           {{padded("\0ZERO x\nABCDE y\n"s, chunk + block + 8), many + 24}, {"\nABCDE z\n"}})},
      {"a hole to the file's end",
       sparse_of({{padded("\0END x\nABCDE y ABCDE\n"s, chunk - 3), many}})},
      {"two holes", sparse_of({{padded("ABCDE x\n", chunk), 4 * block},
                               {padded("\n\0TWO y\n"s, 2 * block), many},
                               {"\nABCDE\nABCDE z\n"}})},
  };
  for (const auto& row : rows) {
    const std::string& data = row.file.data;
    const std::vector<byte_range>& holes = row.file.holes;
    const std::uint64_t most_read = 4 * (block + label_width) * holes.size();
    const testing::reference_result want = testing::reference_pass(data);
    for (screen_filters filters : {screen_filters::built, screen_filters::skipped}) {
      testing::sparse_memory_file file(data, holes);
      pass_options options;
      options.block_size = block;
      options.threads = 2;
      options.chunk_size = chunk;
      options.union_filters = filters;
      const std::string run = std::string(row.name) + ", " + testing::describe_options(options);
      label_plan plan;
      ASSERT_EQ(plan_labels(file, options, &plan), 0) << run;
      EXPECT_LE(file.hole_bytes_read.load(), most_read) << run;
      write_report report;
      ASSERT_EQ(write_labels(file, plan, options, &report), 0) << run;
      EXPECT_EQ(testing::first_difference(file.data, want.text), "") << run;
      EXPECT_EQ(report.unfit_stars, want.unfit_stars) << run;
    }
  }
}

}  // namespace
}  // namespace tagsift
