// Tests of the walk over one range of windows: what it decides there, what it hands on as
// still waiting, and the memory it takes.
#include "label_walk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "listings.h"
#include "test_doubles.h"
#include "test_files.h"

namespace tagsift::internal {
namespace {

using testing::counting_memory;
using testing::key_of_text;
using testing::memory_file;

// Gathers the labels a walk hands on, key to ordinal.
struct gathered : waiting_sink {
  bool take(const pending_table& table) override {
    table.for_each([this](label_key key, std::uint64_t ordinal) { labels[key] = ordinal; });
    return true;
  }
  std::map<label_key, std::uint64_t> labels;
};

TEST(label_walk, decides_within_its_range_and_hands_on_the_rest) {
  // Lines: AAAAA (recurs in line 2), BBBBB (recurs only in line 3), CCCCC, DDDDD.
  const std::string text = "AAAAA x AAAAA\nBBBBB y\nCCCCC BBBBB\nDDDDD z\n";
  memory_file file(text);
  label_walker walker(system_memory(), walk_options{});
  ASSERT_TRUE(walker.init(text.size(), text.size()));
  plan_part part;
  part.begin = 0;
  part.end = 22;  // the windows of the first two lines
  gathered waiting;
  ASSERT_EQ(walker.walk(file, &part, &waiting), 0);
  EXPECT_EQ(part.labelled_lines, 2u);
  EXPECT_EQ(part.line_feeds, 2u);
  EXPECT_TRUE(part.begins_line);
  EXPECT_TRUE(part.starred.test(0)) << "AAAAA recurs inside the range";
  EXPECT_FALSE(part.starred.test(1));
  EXPECT_EQ(waiting.labels, (std::map<label_key, std::uint64_t>{{key_of_text("BBBBB"), 1}}));

  plan_part rest;
  rest.begin = 22;
  rest.end = text.size() - 3;
  gathered none;
  ASSERT_EQ(walker.walk(file, &rest, &none), 0);
  EXPECT_TRUE(rest.begins_line);
  EXPECT_EQ(rest.labelled_lines, 2u);
  EXPECT_EQ(none.labels.size(), 2u) << "CCCCC and DDDDD wait at the end of their range";
}

TEST(label_walk, a_range_that_starts_inside_a_line) {
  const std::string text = "AAAAA QQQQQ\nQQQQQ\n";
  memory_file file(text);
  label_walker walker(system_memory(), walk_options{});
  ASSERT_TRUE(walker.init(text.size(), text.size()));
  plan_part part;
  part.begin = 3;  // inside the first line: its label is not this range's
  part.end = text.size() - 3;
  ASSERT_EQ(walker.walk(file, &part, nullptr), 0);
  EXPECT_FALSE(part.begins_line);
  EXPECT_EQ(part.labelled_lines, 1u);
  EXPECT_EQ(part.last_label_start, 12u);
}

TEST(label_walk, buffers_are_sized_by_the_labels_a_block_can_hold) {
  // With blocks of 1 MiB, a walk's buffers take a few MiB of address space, not eight bytes
  // for every byte of the block in each of its lists.
  counting_memory memory;
  walk_options options;
  label_walker walker(memory, options);
  ASSERT_TRUE(walker.init(std::uint64_t{64} << 20, std::uint64_t{64} << 20));
  EXPECT_LT(memory.asked(), std::uint64_t{16} << 20);
}

}  // namespace
}  // namespace tagsift::internal
