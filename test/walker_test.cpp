// Tests of the walk over one range of windows: what it decides there, what it hands on as
// still waiting, and the memory it takes.
#include "walker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "chunk_layout.h"
#include "listings.h"
#include "reference_model.h"
#include "test_doubles.h"
#include "test_files.h"

namespace tagsift::internal {
namespace {

using testing::counting_memory;
using testing::key_of_text;
using testing::memory_file;
using testing::sparse_memory_file;

// Gathers the labels a walk hands on, key to ordinal, as the union merges them: of a label
// handed on in order more than once, the last line waits and the earlier ones are recurred.
struct gathered : waiting_sink {
  bool take(const pending_table& table) override {
    table.for_each([this](label_key key, std::uint64_t ordinal) { labels[key] = ordinal; });
    return true;
  }
  bool take_in_order(const label_key* keys, const std::uint64_t* ordinals,
                     std::size_t count) override {
    for (std::size_t k = 0; k < count; ++k) {
      if (auto it = labels.find(keys[k]); it != labels.end()) recurred.insert(it->second);
      labels[keys[k]] = ordinals[k];
      ++in_order;
    }
    return true;
  }
  void give_back_in_order() override {
    labels.clear();
    recurred.clear();
    in_order = 0;
  }
  std::map<label_key, std::uint64_t> labels;
  std::set<std::uint64_t> recurred;  // lines whose label a later one of the range repeats
  std::size_t in_order = 0;          // labels handed on in order
};

TEST(walker, decides_within_its_range_and_hands_on_the_rest) {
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

TEST(walker, a_range_that_starts_inside_a_line) {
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

// What a walk of the windows [begin, end) of text must come to, window by window: a labelled line
// is recurred when a later window of the range names it, past the file's end reading 0xFF.
struct walk_result {
  std::set<std::uint64_t> recurred;  // the ordinals of the range's recurred lines
  std::map<label_key, std::uint64_t> waiting;
};

label_key window_key(const std::string& text, std::size_t q) {
  std::string window = text.substr(q, label_width);
  window.resize(label_width, '\xFF');
  return key_of_text(window);
}

walk_result modelled_walk(const std::string& text, std::size_t begin, std::size_t end) {
  walk_result want;
  std::uint64_t ordinal = 0;
  for (std::size_t p = begin; p < end; ++p) {
    const bool line_start = p == 0 || text[p - 1] == '\n';
    if (!line_start || p + label_width > text.size() ||
        text.substr(p, label_width).find('\n') != std::string::npos) {
      continue;
    }
    const label_key key = window_key(text, p);
    bool recurred = false;
    for (std::size_t q = p + 1; q < end && !recurred; ++q) recurred = window_key(text, q) == key;
    if (recurred) {
      want.recurred.insert(ordinal);
    } else {
      want.waiting[key] = ordinal;
    }
    ++ordinal;
  }
  return want;
}

// Walks the whole of `text` in blocks of `block` windows with a sink, checks what it decided and
// handed on against the modelled walk, and returns the walks it took and the labels it handed on
// in order.
struct whole_walk {
  std::uint64_t walks = 0;
  std::size_t in_order = 0;
};
whole_walk walk_whole(const std::string& text, std::size_t block, bool vector_code) {
  memory_file file(text);
  walk_options options;
  options.block_size = block;
  options.vector_code = vector_code;
  label_walker walker(system_memory(), options);
  EXPECT_TRUE(walker.init(text.size(), text.size()));
  plan_part part;
  part.end = window_end(text.size());  // every window of the file
  gathered waiting;
  EXPECT_EQ(walker.walk(file, &part, &waiting), 0);
  const walk_result want = modelled_walk(text, 0, part.end);
  walk_result got{waiting.recurred, waiting.labels};
  for (std::uint64_t i = 0; i < part.labelled_lines; ++i) {
    if (part.starred.test(i)) got.recurred.insert(i);
  }
  EXPECT_EQ(got.recurred, want.recurred);
  EXPECT_EQ(got.waiting, want.waiting);
  EXPECT_EQ(part.labelled_lines, want.recurred.size() + want.waiting.size());
  return {walker.walks(), waiting.in_order};
}

// Lines "Qnnnn  load  #7" of the given numbers: labels that no window but a label start recurs.
std::string plain_lines(std::initializer_list<int> numbers) {
  std::string out;
  for (int n : numbers) {
    std::string digits = std::to_string(10000 + n).substr(1);
    out += "Q" + digits + "  load  #7\n";
  }
  return out;
}

TEST(walker, hands_labels_on_in_order_while_no_window_can_recur_them) {
  using namespace std::string_literals;
  // Blocks of 64 windows; each plain line takes 16 bytes, these eight two blocks.
  const std::string first_blocks = plain_lines({1, 2, 3, 4, 5, 6, 7, 8});
  // A line that puts `label` at offset `at` of its block, not at a line start.
  auto put_at = [](const std::string& before, std::size_t at, const std::string& label) {
    std::string out = before;
    out += "QZZZZ ";
    out.append((at + 64 - out.size() % 64) % 64, 'x');
    return out + label + " y\n";
  };
  const struct {
    const char* name;
    std::string text;
    std::uint64_t walks;  // of the range: two when it goes back to its start with the table
    bool in_order;        // whether the labels were handed on in order, with no table
  } rows[] = {
      {"no block passes", first_blocks + plain_lines({9, 10}), 1, true},
      {"equal labels in one range", first_blocks + plain_lines({3, 10, 1}), 1, true},
      {"the first block passes", "QAAAA x QAAAA\n" + first_blocks, 1, false},
      {"a later block passes: the walk goes back", first_blocks + "Q0009  go Q0002\n", 2, false},
      {"a window across a block edge", put_at(first_blocks, 62, "Q0005"), 2, false},
      {"a label across a block edge, named later",
       first_blocks.substr(0, 112) + std::string(13, 'x') + "\nQEDGE  load\n" + plain_lines({9}) +
           "x QEDGE\n",
       2, false},
      // A zero byte ends the comparison: "AB\0xy" names "AB\0CD", whatever follows the zero.
      {"a zero byte in a label", "QAB\0CD\n"s + first_blocks + "x QAB\0xy\n"s, 2, false},
      // Past its zero byte a label's key is zero: "QABCD" names nothing.
      {"a zero byte in a label that nothing names", "QAB\0CD\n"s + first_blocks + "x QABCD\n", 1,
       true},
      // "ABCD" at the end of the file and the 0xFF read past it name the first line.
      {"the last window reads 0xFF", "ABCD\xFF\n" + first_blocks + "x ABCD", 2, false},
      {"the last window reads 0xFF and names nothing", "ABCD\x01\n" + first_blocks + "x ABCD", 1,
       true},
      // Six equal bytes decide a line at once; its label field still names an earlier line.
      {"a repeated label names an earlier one", "QQQQQ x\n" + first_blocks + "QQQQQQ\n", 2, false},
  };
  for (const auto& row : rows) {
    for (bool vector_code : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (vector_code ? "" : ", portable screen"));
      const whole_walk got = walk_whole(row.text, 64, vector_code);
      EXPECT_EQ(got.walks, row.walks);
      EXPECT_EQ(got.in_order != 0, row.in_order);
    }
  }
}

using testing::padded;
using testing::piece;
using testing::sparse_of;
using testing::sparse_text;

// The reading passes over the inside of a hole: the windows that start in it all have key 0,
// and one of them stands for them all. Each shape is read by the one walk and in chunks on two
// threads (the result, once written, the reference model's), and chunk by chunk by a walker with
// a sink (each chunk's result the modelled walk's). A read ends where a hole begins, and one at a
// line start at a hole's first byte takes that line alone: the reading (walks, their restarts,
// the screen of the later chunks) reads only a few bytes of each hole.
TEST(walker, passes_over_the_inside_of_holes) {
  using namespace std::string_literals;
  constexpr std::size_t block = 64, chunk = 4 * block, many = 12 * block;
  const struct {
    const char* name;
    sparse_text file;
  } rows[] = {
      // A block begins at the hole, after an x: only a window of the hole names "\0ZERO".
      {"a label of key 0 waits before the hole",
       sparse_of({{padded("\0ZERO x\nABCDE y\n"s, 2 * block), many}, {"\nABCDE z\n"}})},
      {"a line starts at the hole's first byte",
       sparse_of({{padded("ABCDE x\n", 2 * block - 1) + "\n", many}, {"\nABCDE z\n"}})},
      // "ABCD" and "D" then zeros: windows read before the hole, the second a block's first.
      {"windows before the hole read into it",
       sparse_of({{padded("ABCD\0 a\nD\0xyz b\nQRSTU c\n"s, 2 * block + 1 - 5) + " ABCD", many},
                  {"\nKLMNO k\n"}})},
      {"a hole at the file's start", sparse_of({{"", many}, {"\nABCDE x ABCDE\nQRSTU y QRSTU\n"}})},
      // Its last windows read zeros, then the 0xFF past the end: key 0 all the same.
      {"a hole to the file's end",
       sparse_of({{padded("\0END x\nABCDE y ABCDE\n"s, 2 * block), many}})},
      {"a line at a short hole that ends the file",
       sparse_of({{padded("ABCDE x\n", 2 * block - 3) + "\n", 7}})},
      {"a hole shorter than a block across a block's edge",
       sparse_of({{padded("\0SML x\nABCDE y\n"s, 2 * block - 8), 20}, {"\nABCDE z\0QQ\n"s}})},
      // "\0TWO" starts past the first hole and waits for the second; the line "ABCDE" past it
      // has no room for its star, and is named by its line number.
      {"two holes", sparse_of({{padded("ABCDE x\n", block), 4 * block},
                               {padded("\n\0TWO y\n"s, 2 * block), many},
                               {"\nABCDE\nABCDE z\n"}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string& data = row.file.data;
    const std::vector<byte_range>& holes = row.file.holes;
    // The bytes past a block that ends where a hole begins, and the line at its first byte with
    // the byte after, each read by two passes.
    const std::uint64_t most_read = 2 * (2 * label_width + 1) * holes.size();

    // The chunk walks, each against the model of its chunk.
    sparse_memory_file chunked(data, holes);
    walk_options walk;
    walk.block_size = block;
    walk.holes = &holes;
    label_walker walker(system_memory(), walk);
    ASSERT_TRUE(walker.init(data.size(), chunk));
    for (std::uint64_t begin = 0; begin < window_end(data.size()); begin += chunk) {
      SCOPED_TRACE("the chunk from " + std::to_string(begin));
      plan_part part;
      part.begin = begin;
      part.end = std::min<std::uint64_t>(begin + chunk, window_end(data.size()));
      gathered waiting;
      ASSERT_EQ(walker.walk(chunked, &part, &waiting), 0);
      const walk_result want = modelled_walk(data, part.begin, part.end);
      walk_result got{waiting.recurred, waiting.labels};
      for (std::uint64_t i = 0; i < part.labelled_lines; ++i) {
        if (part.starred.test(i)) got.recurred.insert(i);
      }
      EXPECT_EQ(got.recurred, want.recurred);
      EXPECT_EQ(got.waiting, want.waiting);
    }
    EXPECT_LE(chunked.hole_bytes_read.load(), most_read) << "by the chunk walks";

    const testing::reference_result want = testing::reference_pass(data);
    for (unsigned threads : {1u, 2u}) {
      SCOPED_TRACE(threads == 1 ? "one walk" : "chunks on two threads");
      sparse_memory_file file(data, holes);
      pass_options options;
      options.block_size = block;
      options.threads = threads;
      if (threads > 1) options.chunk_size = chunk;
      label_plan plan;
      ASSERT_EQ(plan_labels(file, options, &plan), 0);
      EXPECT_LE(file.hole_bytes_read.load(), most_read) << "by the reading";
      write_report report;
      ASSERT_EQ(write_labels(file, plan, options, &report), 0);
      EXPECT_TRUE(file.data == want.text);
      EXPECT_EQ(report.unfit_stars, want.unfit_stars);
      EXPECT_EQ(report.first_unfit_line, want.first_unfit_line);
    }
  }
}

TEST(walker, buffers_are_sized_by_the_labels_a_block_can_hold) {
  // With blocks of 1 MiB, a walk's buffers take a few MiB of address space, not eight bytes
  // for every byte of the block in each of its lists.
  counting_memory memory;
  walk_options options;
  label_walker walker(memory, options);
  ASSERT_TRUE(walker.init(std::uint64_t{64} << 20, std::uint64_t{64} << 20));
  EXPECT_LT(memory.asked(), std::uint64_t{16} << 20);
}

TEST(walker, a_crowded_filter_keeps_the_labels_still_waiting) {
  // A filter of 16 words, crowded by resolved labels many times over, is emptied and given the
  // waiting labels again: one left out would hide the window that recurs it.
  struct row {
    const char* name;
    std::size_t lines, distance, block;
  };
  const row rows[] = {
      {"few waiting, small blocks", 3000, 3, 64},
      {"more waiting than the filter is sized for", 3000, 400, 256},
      {"whole-file block", 3000, 40, std::size_t{1} << 20},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const testing::listing l = testing::named_later(r.lines, r.distance);
    memory_file file(l.input);
    walk_options options;
    options.block_size = r.block;
    options.filter_word_bits = 4;
    label_walker walker(system_memory(), options);
    ASSERT_TRUE(walker.init(l.input.size(), window_end(l.input.size())));
    plan_part part;
    part.end = window_end(l.input.size());
    ASSERT_EQ(walker.walk(file, &part, nullptr), 0);
    ASSERT_EQ(part.labelled_lines, r.lines);
    for (std::size_t i = 0; i < r.lines; ++i) {
      ASSERT_EQ(part.starred.test(i), i + r.distance < r.lines) << "line " << i;
    }
  }
}

TEST(walker, a_block_of_many_labels_is_screened_by_every_byte_they_hold) {
  // Blocks of 4 KiB of six-byte lines, some 680 labels each, whose bytes take nearly every value
  // at every position; a window past the first block names one of them, or none does (every
  // window but a label start holds a line feed).
  constexpr std::size_t lines = 2000;
  auto label = [](std::size_t i) {
    std::string out;
    for (unsigned b = 0; b < label_width; ++b) {
      const unsigned v = (i * 7 + b * 53 + 1) % 256;
      out += static_cast<char>(v == 0 || v == '\n' ? v + 1 : v);
    }
    return out;
  };
  std::string listing;
  for (std::size_t i = 0; i < lines; ++i) listing += label(i) + "\n";
  const struct {
    const char* name;
    std::string text;
    std::uint64_t walks;
  } rows[] = {
      {"none named", listing, 1},
      {"a label of the first block named", listing + "x " + label(15) + "\n", 2},
      {"another", listing + "x " + label(200) + "\n", 2},
      {"a label of the last block named", listing + "x " + label(lines - 3) + "\n", 2},
  };
  for (const auto& row : rows) {
    for (bool vector_code : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (vector_code ? "" : ", portable screen"));
      EXPECT_EQ(walk_whole(row.text, 4096, vector_code).walks, row.walks);
    }
  }
}

TEST(walker, a_first_block_of_labels_no_window_names_ends_a_walk_its_table_would_fill) {
  // Blocks of 64 windows, four plain lines each: 40 labels over 636 windows, about 40 at the
  // first block's share. A walk that a full table ends stops after that block when none of its
  // labels is recurred there and that share passes the table's bound; otherwise it goes on,
  // to the end or until the table fills.
  std::string forty;
  for (int n = 1; n <= 40; ++n) forty += plain_lines({n});
  const struct {
    const char* name;
    std::string text;
    std::size_t max_pending;
    walk_end want;
  } rows[] = {
      {"labels no window names, past the bound", forty, 39, walk_end::table_would_fill},
      {"labels no window names, within the bound", forty, 40, walk_end::decided},
      {"a window of the first block names a label", "QAAAA x QAAAA\n" + forty, 8,
       walk_end::table_full},
      {"equal labels in the first block", plain_lines({1, 1}) + forty, 8, walk_end::table_full},
      {"a label named in a later block", forty + "x Q0002\n", 41, walk_end::decided},
  };
  for (const auto& row : rows) {
    for (bool vector_code : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (vector_code ? "" : ", portable screen"));
      memory_file file(row.text);
      walk_options options;
      options.block_size = 64;
      options.max_pending = row.max_pending;
      options.full_ends_walk = true;
      options.vector_code = vector_code;
      label_walker walker(system_memory(), options);
      ASSERT_TRUE(walker.init(row.text.size(), row.text.size()));
      plan_part part;
      part.end = window_end(row.text.size());
      walk_end end = walk_end::decided;
      ASSERT_EQ(walker.walk(file, &part, nullptr, &end), 0);
      EXPECT_EQ(end, row.want);
      if (end != walk_end::decided) continue;
      const walk_result want = modelled_walk(row.text, 0, part.end);
      std::set<std::uint64_t> recurred;
      for (std::uint64_t i = 0; i < part.labelled_lines; ++i) {
        if (part.starred.test(i)) recurred.insert(i);
      }
      EXPECT_EQ(recurred, want.recurred);
      EXPECT_EQ(part.labelled_lines, want.recurred.size() + want.waiting.size());
    }
  }
}

// A table that cannot grow for want of memory leaves the lines past its fill to further walks,
// each reading the rest of the range again. A walk whose walks, each as far as the last one got,
// would read the range more than most_range_reads times over fails at once with ENOMEM; one that
// needs a few walks takes them. Each line of named_later's listings waits `distance` lines; the
// table may hold what its first size holds, some 2,000 labels, as no memory is left beside it.
TEST(walker, a_table_short_of_memory_fails_a_walk_that_would_read_its_range_many_times) {
  const struct {
    const char* name;
    std::size_t lines, distance;
    io_status want;
    std::uint64_t most_walks;
  } rows[] = {
      {"the table holds every label waiting", 20000, 1000, 0, 1},
      {"a few walks", 20000, 4000, 0, 16},
      {"a walk for every few thousand lines of 60,000", 60000, 30000, ENOMEM, 2},
  };
  for (const auto& row : rows) {
    const testing::listing file = testing::named_later(row.lines, row.distance);
    walk_options options;
    options.block_size = 4096;
    const std::uint64_t windows = window_end(file.input.size());
    // What the walker holds once it is ready, then the same with no room past it.
    counting_memory counted;
    {
      label_walker sized(counted, options);
      ASSERT_TRUE(sized.init(file.input.size(), windows)) << row.name;
    }
    bounded_memory memory(system_memory(), counted.peak());
    label_walker walker(memory, options);
    ASSERT_TRUE(walker.init(file.input.size(), windows)) << row.name;
    memory_file data(file.input);
    plan_part part;
    part.end = windows;
    ASSERT_TRUE(part.starred.reset(system_memory(), most_labels(windows))) << row.name;
    EXPECT_EQ(walker.walk(data, &part, nullptr), row.want) << row.name;
    EXPECT_LE(walker.walks(), row.most_walks) << row.name;
    if (row.want != 0) continue;
    std::string got = file.input;
    std::uint64_t ordinal = 0;
    for (std::size_t at = 0; at < got.size(); at = got.find('\n', at) + 1, ++ordinal) {
      const bool starred = part.starred.test(ordinal);
      for (std::size_t k = label_width; k-- > 0;) {
        got[at + k + starred] = starred ? got[at + k] : ' ';
      }
      if (starred) got[at] = '*';
    }
    EXPECT_EQ(got, file.want) << row.name;
  }
}
}  // namespace
}  // namespace tagsift::internal
