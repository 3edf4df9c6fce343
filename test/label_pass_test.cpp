// Tests of the label pass: hand-made cases, the reference model on many generated files, shaped
// listings that take the table and the filter to their limits, failed allocations, and the
// reading phase's promise to write nothing.
#include "label_pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "child_process.h"
#include "listings.h"
#include "reference_model.h"
#include "run_pass.h"
#include "test_doubles.h"
#include "test_files.h"

namespace tagsift {
namespace {

using testing::faulty_file;
using testing::first_difference;
using testing::listing;
using testing::memory_file;
using testing::named_later;
using testing::now_and_then_named;
using testing::numbered_label;
using testing::pass_run;
using testing::put_numbered_label;
using testing::reference_pass;
using testing::run_pass;

using namespace std::string_literals;

struct pass_case {
  const char* name;
  std::string input;
  std::string want;
  // Labels that earned the star form but had no room for it, and the line of the first.
  std::uint64_t unfit_stars;
  std::uint64_t first_unfit_line;
};

const std::vector<pass_case> pass_cases = {
    {"worked example", "AAAAA  go BBBBB\nBBBBB  go AAAAA\nCCCCC  go BBBBB\n",
     "*AAAAA go BBBBB\n*BBBBB go AAAAA\n       go BBBBB\n", 0, 0},
    {"earlier occurrence does not count", "AAAAA  go BBBBB\nBBBBB  go AAAAA\n",
     "*AAAAA go BBBBB\n       go AAAAA\n", 0, 0},
    {"recurs later in its own line", "ABCDE x ABCDE\n", "*ABCDEx ABCDE\n", 0, 0},
    {"overlapping recurrence", "AAAAAA\n", "*AAAAA\n", 0, 0},
    {"six spaces always starred", "      mov\n", "*     mov\n", 0, 0},
    {"five spaces and no other run", "     x\n", "     x\n", 0, 0},
    {"first of two equal labels starred", "QWERT a\nQWERT b\n", "*QWERTa\n      b\n", 0, 0},
    {"star form over the carriage return", "ABCDE\r\nABCDE\r\n", "*ABCDE\n     \r\n", 0, 0},
    {"last line without line feed", "AAAAA x\nBBBBB AAAAA", "*AAAAAx\n      AAAAA", 0, 0},
    {"final short line kept", "AAAAA x\nAAA\n", "      x\nAAA\n", 0, 0},
    {"empty file", "", "", 0, 0},
    {"shorter than a label", "ABCD", "ABCD", 0, 0},
    {"zero byte ends the comparison", "AB\0CD x AB\0ZZ\n"s, "*AB\0CDx AB\0ZZ\n"s, 0, 0},
    {"zero byte must be matched", "AB\0CD x ABCDE\n"s, "      x ABCDE\n", 0, 0},
    {"leading zero matches any zero", "\0QRST \0abcd\n"s, "*\0QRST\0abcd\n"s, 0, 0},
    {"last window padded with 0xFF", "ABCD\xFF xABCD", "*ABCD\xFFxABCD", 0, 0},
    {"a window never starts in the last four bytes", "\0BCDE x\0\0"s, "      x\0\0"s, 0, 0},
    {"grows by one byte: two zeros", "\0\0ABC"s, "*\0\0ABC"s, 0, 0},
    {"grows by one byte: five 0xFF", "\xFF\xFF\xFF\xFF\xFF", "*\xFF\xFF\xFF\xFF\xFF", 0, 0},
    {"five bytes at the end blanked", "x\nABCDE", "x\n     ", 0, 0},
    {"empty and short lines left alone", "\nAB\nABCDE ABCDE\n\n", "\nAB\n*ABCDEABCDE\n\n", 0, 0},
    {"short line that is not the last", "AB\nABCDE\nABCDE z\n", "AB\nABCDE\n      z\n", 1, 2},
    {"no room for the star form", "ABCDE\nABCDE\n", "ABCDE\n     \n", 1, 1},
    {"label and line feed blanked", "ABCDE\nxyz\n", "     \nxyz\n", 0, 0},
    {"labels without room for the star counted", "xx\nABCDE\nABCDE\nABCDE\n\nABCDE z\n",
     "xx\nABCDE\nABCDE\nABCDE\n\n      z\n", 3, 2},
};

TEST(label_pass, cases) {
  for (const pass_case& c : pass_cases) {
    const pass_run got = run_pass(c.input);
    EXPECT_EQ(got.status, 0) << c.name;
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.report.unfit_stars, c.unfit_stars) << c.name;
    EXPECT_EQ(got.report.first_unfit_line, c.first_unfit_line) << c.name;
    const testing::reference_result model = reference_pass(c.input);
    EXPECT_EQ(model.text, c.want) << "reference model: " << c.name;
    EXPECT_EQ(model.unfit_stars, c.unfit_stars) << "reference model: " << c.name;
    EXPECT_EQ(model.first_unfit_line, c.first_unfit_line) << "reference model: " << c.name;
  }
}

TEST(label_pass, growth_is_the_first_write) {
  memory_file inner("\xFF\xFF\xFF\xFF\xFF\n\xFF\xFF\xFF\xFF\xFF");
  testing::faults f;
  f.fail_write = 1;
  faulty_file file(inner, f);
  pass_options options;
  label_plan plan;
  ASSERT_EQ(plan_labels(file, options, &plan), 0);
  write_report report;
  EXPECT_EQ(write_labels(file, plan, options, &report), f.error);
  EXPECT_FALSE(report.changed);
  EXPECT_EQ(inner.data, "\xFF\xFF\xFF\xFF\xFF\n\xFF\xFF\xFF\xFF\xFF");
}

TEST(label_pass, write_end_covers_the_last_form) {
  const struct {
    const char* name;
    std::string input;
    std::uint64_t want;
  } cases[] = {
      {"no label", "ab\ncd\n", 0},
      {"last label's star form", "AAAAA x\nAAAAA yz\n", 14},
      {"a label ending the file", "x\nABCDE", 7},
      {"growing star form", "\xFF\xFF\xFF\xFF\xFF", 6},
  };
  for (const auto& c : cases) {
    memory_file file(c.input);
    label_plan plan;
    ASSERT_EQ(plan_labels(file, {}, &plan), 0) << c.name;
    EXPECT_EQ(write_end(plan), c.want) << c.name;
  }
}

TEST(label_pass, planning_reads_only) {
  memory_file inner("AAAAA  go BBBBB\nBBBBB  go AAAAA\nCCCCC  go BBBBB\n");
  testing::faults f;
  faulty_file file(inner, f);
  label_plan plan;
  ASSERT_EQ(plan_labels(file, {}, &plan), 0);
  EXPECT_EQ(f.writes, 0u);
  EXPECT_GT(f.reads, 0u);
  EXPECT_EQ(plan.labelled_lines, 3u);
  EXPECT_TRUE(plan.starred(0));
  EXPECT_TRUE(plan.starred(1));
  EXPECT_FALSE(plan.starred(2));
}

TEST(label_pass, read_error_is_returned) {
  memory_file inner("AAAAA  go BBBBB\nBBBBB  go AAAAA\n");
  testing::faults f;
  f.fail_read = 1;
  faulty_file file(inner, f);
  label_plan plan;
  EXPECT_EQ(plan_labels(file, {}, &plan), f.error);
}

// The reading looks for the file's holes before its first read: a failure of the look is the
// reading's, and nothing is written.
TEST(label_pass, a_failed_look_for_holes_fails_the_reading) {
  const std::string text = "AAAAA  go BBBBB\nBBBBB  go AAAAA\n";
  testing::sparse_memory_file file(text, {});
  file.holes_error = EIO;
  label_plan plan;
  EXPECT_EQ(plan_labels(file, {}, &plan), EIO);
  write_report report;
  EXPECT_EQ(label_pass(file, {}, &report), EIO);
  EXPECT_TRUE(file.spans.empty());
  EXPECT_EQ(file.data, text);
}

TEST(label_pass, file_that_shrinks_is_an_error) {
  // Reports its old length, then has less to read.
  testing::shrinking_file file("AAAAA  go BBBBB\n");
  label_plan plan;
  EXPECT_EQ(plan_labels(file, {}, &plan), file_changed);
}

// The labels of the hard listings: few, so that they recur, with zero and 0xFF bytes.
const std::vector<std::string> few_labels = {"AAAAA",   "ABABA",       "     ",
                                             "AB\0CD"s, "\0\0AB\xFF"s, "\xFF\xFF\xFF\xFF\xFF",
                                             "A\rB\rA", "BBBBA"};

// Many labels, so that hundreds of distinct ones wait at once and many are never named again:
// letters mostly, a zero or 0xFF byte now and then.
std::vector<std::string> many_labels() {
  constexpr std::size_t count = 1500;
  static const std::string bytes = "ABCDEFGHIJKLMNOP\0\xFF"s;
  std::mt19937_64 rng(5);
  std::vector<std::string> labels(count, std::string(label_width, ' '));
  for (std::string& label : labels) {
    for (char& c : label) c = bytes[rng() % bytes.size()];
  }
  return labels;
}

// A listing made to be hard: labels drawn from `labels`, carriage returns, short and empty
// lines, with or without a final line feed.
std::string random_listing(std::mt19937_64& rng, std::size_t max_lines,
                           const std::vector<std::string>& labels = few_labels) {
  static const std::string bytes = "AB \r\0\xFF"s;
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string out;
  std::size_t lines = pick(max_lines + 1);
  for (std::size_t l = 0; l < lines; ++l) {
    switch (pick(6)) {
      case 0:  // short or empty line
        for (std::size_t k = pick(5); k > 0; --k) out += bytes[pick(bytes.size())];
        break;
      case 1:  // no line of its own: run straight into the body
        break;
      default:
        out += labels[pick(labels.size())];
    }
    for (std::size_t k = pick(12); k > 0; --k) {
      if (pick(4) == 0) {
        out += labels[pick(labels.size())];
      } else {
        out += bytes[pick(bytes.size())];
      }
    }
    if (l + 1 < lines || pick(2) == 0) out += pick(3) == 0 ? "\r\n" : "\n";
  }
  return out;
}

constexpr std::size_t default_block = pass_options{}.block_size;
constexpr std::size_t default_bound = pass_options{}.max_pending;

// The generated files of one kind, each run with its block sizes and table bounds on one screen.
// Small blocks and tables force block edges and further passes; bounds in the thousands let
// hundreds of labels wait at once in one table. Each kind and screen is a test of its own, so that
// CTest runs them side by side.
struct generated_kind {
  const char* name;
  int files;
  std::size_t max_lines;
  bool many_labels;
  std::vector<std::pair<std::size_t, std::size_t>> sizes;  // block size, table bound
};

const generated_kind generated_kinds[] = {
    {"short_few_labels",
     2500,
     12,
     false,
     {{64, 1}, {64, 2}, {100, 3}, {257, 1000}, {default_block, default_bound}}},
    {"longer_few_labels",
     500,
     80,
     false,
     {{64, 1}, {64, 2}, {100, 3}, {257, 1000}, {default_block, default_bound}}},
    {"many_labels",
     150,
     600,
     true,
     {{64, 1}, {64, 40}, {100, 300}, {257, 2000}, {4096, 5000}, {default_block, default_bound}}},
};

class label_pass_generated : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(label_pass_generated, match_the_reference_model) {
  const auto [k, vector_code] = GetParam();
  const generated_kind& kind = generated_kinds[k];
  const std::vector<std::string> labels = kind.many_labels ? many_labels() : few_labels;
  std::mt19937_64 rng(20261222 + k);
  for (int i = 0; i < kind.files; ++i) {
    const std::string input = random_listing(rng, kind.max_lines, labels);
    const testing::reference_result want = reference_pass(input);
    for (const auto& [block_size, max_pending] : kind.sizes) {
      const pass_options options{block_size, max_pending, vector_code};
      const pass_run got = run_pass(input, options);
      const std::string run = std::string(kind.name) + " file " + std::to_string(i) + ": " +
                              testing::describe_options(options);
      ASSERT_EQ(got.status, 0) << run;
      ASSERT_EQ(got.text, want.text) << run;
      ASSERT_EQ(got.report.unfit_stars, want.unfit_stars) << run;
      ASSERT_EQ(got.report.first_unfit_line, want.first_unfit_line) << run;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    label_pass, label_pass_generated,
    ::testing::Combine(::testing::Range<std::size_t>(0, std::size(generated_kinds)),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
      return std::string(generated_kinds[std::get<0>(info.param)].name) +
             (std::get<1>(info.param) ? "_vector_code" : "_portable_code");
    });

TEST(label_pass, matches_reference_model_past_64_kib) {
  std::mt19937_64 rng(7);
  std::string input;
  while (input.size() < (std::size_t{70} << 10)) input += random_listing(rng, 40);
  testing::reference_result want = reference_pass(input);
  EXPECT_EQ(run_pass(input).text, want.text);
  EXPECT_EQ(run_pass(input, {4096, 16}).text, want.text);
  EXPECT_EQ(run_pass(input, {4096, 16, false}).text, want.text);
}

TEST(label_pass, bounded_table_takes_further_passes) {
  // Thirty distinct labels, none named again, then one named at the very end.
  std::string input;
  for (int i = 0; i < 30; ++i) input.append("L").append(std::to_string(1000 + i)).append(" op\n");
  input += "X     L1003\n";
  pass_run small = run_pass(input, {64, 4});
  EXPECT_GE(small.plan.passes, 8u);
  EXPECT_EQ(small.text, reference_pass(input).text);
  EXPECT_EQ(run_pass(input).plan.passes, 1u);
}

listing modelled(std::string input) {
  std::string want = reference_pass(input).text;
  return {std::move(input), std::move(want)};
}

// `pairs` labels, each named by the very next line, whose own label of spaces is decided at once.
std::string recur_at_once(std::size_t pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs; ++i) {
    out += numbered_label(i) + " op\n      " + numbered_label(i) + "\n";
  }
  return out;
}

// One label on `lines` lines in a row, then `filler` lines that hold no label to wait for, then a
// line naming it.
std::string same_label_then_far(std::size_t lines, std::size_t filler) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) out += "QLABL x\n";
  for (std::size_t i = 0; i < filler; ++i) out += "      x\n";
  return out + "      QLABL\n";
}

// `count` lines labelled with the overlapping windows of one string of letters, all distinct,
// then a line holding that string: the windows of one block resolve many more labels than can
// start in a block.
listing named_in_one_line(std::size_t count) {
  std::mt19937_64 rng(9);
  std::string text(label_width - 1, 'A');
  std::set<std::string> windows;
  while (text.size() < count + label_width - 1) {
    const char next = static_cast<char>('A' + rng() % 26);
    if (windows.insert(text.substr(text.size() - (label_width - 1)) + next).second) text += next;
  }
  listing out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string label = text.substr(i, label_width);
    out.input += label + " x\n";
    out.want += "*" + label + "x\n";
  }
  const std::string body = text + "\n";
  out.input.append(label_width + 1, ' ').append(body);
  out.want.append(1, '*').append(label_width, ' ').append(body);
  return out;
}

// `count` lines of 32 bytes whose labels are never named again: two start in each 64-byte block.
std::string two_labels_a_block(std::size_t count) {
  constexpr std::size_t line_length = 32;
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += numbered_label(i) + std::string(line_length - label_width - 1, '.') + "\n";
  }
  return out;
}

TEST(label_pass, shaped_listings) {
  const struct {
    const char* name;
    listing file;
    std::size_t block_size;
    std::size_t max_pending;
    std::uint64_t passes;  // reads of the file that the plan takes
  } rows[] = {
      // About 2,000 labels wait at once: the first table is nearly full, with full buckets and
      // entries stored past them.
      {"labels named again 2,000 lines later", named_later(150000, 2000), 64, default_bound, 1},
      // 5,000 wait at once: the table grows twice while in use.
      {"labels named again 5,000 lines later", named_later(20000, 5000), 4096, default_bound, 1},
      // Each pass decides the 1,000 lines from the first one left out.
      {"a table bound of 1,000", named_later(6000, 2000), 4096, 1000, 6},
      // One waits at a time: a table of one suffices for one pass.
      {"labels that recur at once", modelled(recur_at_once(30)), default_block, 1, 1},
      // Its filter counts pass 255 and saturate: the last of its lines must still pass the
      // screen in a later block.
      {"a label on 300 lines of one block, named blocks later",
       modelled(same_label_then_far(300, 1100)), 4096, default_bound, 1},
      // Resolutions of one block in batches: 4,000 against room for 684 labels a block.
      {"labels of 4,000 lines named in one line", named_in_one_line(4000), 4096, default_bound, 1},
      // The bound holds when a whole block of labels would just pass it: one pass a label.
      {"a table of one, two labels a block", modelled(two_labels_a_block(10)), 64, 1, 10},
  };
  for (const auto& row : rows) {
    for (bool vector_code : {true, false}) {
      const pass_options options{row.block_size, row.max_pending, vector_code};
      const std::string run = std::string(row.name) + ": " + testing::describe_options(options);
      const pass_run got = run_pass(row.file.input, options);
      EXPECT_EQ(got.status, 0) << run;
      EXPECT_EQ(first_difference(got.text, row.file.want), "") << run;
      EXPECT_EQ(got.plan.passes, row.passes) << run;
    }
  }
}

// The first labelled line whose form two plans differ on, or "" when they agree.
std::string plan_difference(const label_plan& got, const label_plan& want) {
  if (got.labelled_lines != want.labelled_lines) return "another count of labelled lines";
  for (std::uint64_t i = 0; i < want.labelled_lines; ++i) {
    if (got.starred(i) != want.starred(i)) {
      return "labelled line " + std::to_string(i) + (want.starred(i) ? " not" : "") + " starred";
    }
  }
  return "";
}

TEST(label_pass, failed_allocations_end_in_enomem_or_the_right_result) {
  // A run that needs more than this many times the reads of a clean one passes over the file
  // again and again.
  constexpr std::uint64_t read_bound_factor = 4;
  std::string bounded_input;  // labels beyond a table of four, so that further passes are made
  for (int i = 0; i < 30; ++i) bounded_input += numbered_label(i) + " op\n";
  bounded_input += "X     " + numbered_label(3) + "\n";
  pass_options chunked{64};  // chunks of about ten lines on two threads
  chunked.threads = 2;
  chunked.chunk_size = 150;
  const struct {
    const char* name;
    listing file;
    pass_options options;
  } runs[] = {
      {"a table that grows", named_later(3000, 2500), {}},
      {"further passes", modelled(bounded_input), {64, 4}},
      {"chunk walks with and without the table", now_and_then_named(60, 9, 3), chunked},
  };
  for (const auto& run : runs) {
    testing::faults clean;
    label_plan clean_plan;
    {
      memory_file inner(run.file.input);
      faulty_file file(inner, clean);
      ASSERT_EQ(plan_labels(file, run.options, &clean_plan), 0) << run.name;
      write_report report;
      ASSERT_EQ(write_labels(file, clean_plan, run.options, &report), 0) << run.name;
      ASSERT_EQ(inner.data, run.file.want) << run.name;
    }
    // One allocation failing, or every one from it on: a table that cannot grow then takes
    // further passes.
    for (bool fail_later : {false, true}) {
      for (std::uint64_t k = 1;; ++k) {
        testing::failing_memory memory(k, fail_later);
        pass_options options = run.options;
        options.memory = &memory;
        const std::string where = std::string(run.name) + ", allocation " + std::to_string(k) +
                                  (fail_later ? " and later ones" : "") +
                                  " failing: " + testing::describe_options(options);
        memory_file inner(run.file.input);
        testing::faults f;
        f.fail_read = read_bound_factor * clean.reads + 1;
        faulty_file file(inner, f);
        label_plan plan;
        const io_status planned = plan_labels(file, options, &plan);
        ASSERT_NE(planned, f.error) << where << ": more than " << f.fail_read - 1 << " reads";
        io_status status = planned;
        if (planned == 0) {
          EXPECT_EQ(plan_difference(plan, clean_plan), "") << where;
          write_report report;
          status = write_labels(file, plan, options, &report);
          ASSERT_NE(status, f.error) << where << ": more than " << f.fail_read - 1 << " reads";
          if (status == ENOMEM) {
            EXPECT_FALSE(report.changed) << where;
          }
        }
        if (status == ENOMEM) {
          EXPECT_EQ(f.writes, 0u) << where;
          EXPECT_EQ(inner.data, run.file.input) << where;
        } else {
          ASSERT_EQ(status, 0) << where;
          EXPECT_EQ(first_difference(inner.data, run.file.want), "") << where;
        }
        if (memory.calls() < k) {  // the run was made without a failure
          EXPECT_EQ(status, 0) << where;
          break;
        }
      }
    }
  }
}

// A listing of `lines` six-byte lines whose labels are all distinct: no window but one at a line
// start lacks a line feed, so none recurs and every label is blanked.
listing distinct_labels(std::size_t lines) {
  constexpr std::size_t line = label_width + 1;
  listing out{std::string(lines * line, '\n'), std::string(lines * line, '\n')};
  for (std::size_t l = 0; l < lines; ++l) {
    put_numbered_label(l, &out.input[l * line]);
    out.want.replace(l * line, label_width, label_width, ' ');
  }
  return out;
}

// A listing of `lines` lines "LLLLL x" whose labels come round in turn from a pool of `pool`:
// every line but the last of each label is starred.
listing pooled_labels(std::size_t lines, std::size_t pool) {
  constexpr std::size_t line = label_width + 3;
  listing out{std::string(lines * line, ' '), std::string(lines * line, ' ')};
  for (std::size_t l = 0; l < lines; ++l) {
    char* in = &out.input[l * line];
    char* want = &out.want[l * line];
    put_numbered_label(l % pool, in);
    in[line - 2] = want[line - 2] = 'x';
    in[line - 1] = want[line - 1] = '\n';
    if (l + pool < lines) {
      want[0] = '*';
      put_numbered_label(l % pool, want + 1);
    }
  }
  return out;
}

// What a run in a child under a memory limit came to.
enum limited_run : int {
  limited_ok = 0,
  limited_failed = 1,      // the plan or the writing returned a failure
  limited_wrong_text = 2,  // the result differs from the one wanted
  limited_one_round = 3,   // done in fewer rounds than expected
  limited_no_limit = 4,    // the limit could not be set
};
const char* const limited_run_codes = "1: failed, 2: wrong text, 3: too few rounds";

// In a child whose `resource` limit is `limit` bytes: both phases on the listing, which must come
// out as it wants, in at least `least_rounds` rounds of the threaded stage. The failure's text
// goes to standard error. The listing's input is the child's file, not a copy of it, so that it
// takes no more memory than it does in the parent.
int run_under_limit(int resource, std::uint64_t limit, listing& file_text,
                    const pass_options& options, std::uint64_t least_rounds) {
  const testing::child_end end = testing::run_in_child([&] {
    memory_file file(std::move(file_text.input));
    struct rlimit r;
    if (getrlimit(resource, &r) != 0) return limited_no_limit;
    r.rlim_cur = limit;
    if (setrlimit(resource, &r) != 0) return limited_no_limit;
    pass_options limited = options;
    limited.machine = read_machine_limits();  // as the driver reads it, the limit set
    label_plan plan;
    write_report report;
    io_status st = plan_labels(file, limited, &plan);
    if (st == 0) st = write_labels(file, plan, limited, &report);
    if (st != 0) {
      std::fprintf(stderr, "%s on %u threads after %llu rounds\n", describe(st), plan.threads,
                   static_cast<unsigned long long>(plan.rounds));
      return limited_failed;
    }
    if (file.data != file_text.want) return limited_wrong_text;
    return plan.rounds >= least_rounds ? limited_ok : limited_one_round;
  });
  if (!end.started) return limited_no_limit;
  return end.status;
}

// Under an address space or data limit, a listing whose waiting labels outgrow the memory
// budget is done in further rounds, rather than failing for want of memory. The limit leaves
// less than the union of all of them (4 Mi labels) above what the process holds.
TEST(label_pass, memory_limits_take_further_rounds) {
  if (testing::under_sanitizers)
    GTEST_SKIP() << "the sanitizers reserve more address space than this";
  constexpr std::uint64_t room = std::uint64_t{64} << 20;
  listing file = distinct_labels(std::size_t{4} << 20);
  pass_options options;
  options.threads = 2;
  for (const auto& [resource, name, held] : {std::tuple{RLIMIT_AS, "RLIMIT_AS", "VmSize:"},
                                             std::tuple{RLIMIT_DATA, "RLIMIT_DATA", "VmData:"}}) {
    const std::uint64_t limit =
        internal::status_bytes(testing::read_file("/proc/self/status"), held) + room;
    const int got = run_under_limit(resource, limit, file, options, 2);
    if (got == limited_no_limit) GTEST_SKIP() << name << " cannot be set here";
    EXPECT_EQ(got, limited_ok) << name << "; " << limited_run_codes;
  }
}

// Each thread's stack and buffers take address space: under a limit too tight for those of
// many threads, the run takes fewer rather than failing.
TEST(label_pass, tight_address_space_takes_fewer_threads) {
  if (testing::under_sanitizers)
    GTEST_SKIP() << "the sanitizers reserve more address space than this";
  // With 8 threads' 8 MiB stacks and buffers, this listing (8 MiB, held twice here) runs out of
  // address space under this limit, and more than 192 MiB would be needed; on 4 threads it fits.
  constexpr std::uint64_t limit = std::uint64_t{160} << 20;
  listing file = pooled_labels(std::size_t{1} << 20, 200000);
  pass_options options;
  options.threads = 8;
  const int got = run_under_limit(RLIMIT_AS, limit, file, options, 0);
  if (got == limited_no_limit) GTEST_SKIP() << "RLIMIT_AS cannot be set here";
  EXPECT_EQ(got, limited_ok) << limited_run_codes;
}

// Past 2 GiB and 4 GiB offsets are like any other. A sparse file keeps this to seconds and
// almost no disk: its holes read as zero bytes.
TEST(label_pass, sparse_file_past_4_gib) {
  testing::temp_dir dir;
  const std::string path = dir.file("sparse");
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  const std::uint64_t length = 5 * gib + 4096;
  struct piece {
    std::uint64_t at;
    std::string before, after;
  };
  const piece pieces[] = {
      {2 * gib - 8192, "\nLABL1 a\n", "\n*LABL1a\n"},  // recurs only past 2^31
      {2 * gib - 4096, "\nMID01 b\n", "\n      b\n"},  // recurs nowhere
      {2 * gib + 4096, " LABL1 ", " LABL1 "},
      {4 * gib + 4096, "\nLABL2 c\n", "\n*LABL2c\n"},  // past 2^32, recurs further on
      {4 * gib + 8192, "\nMID02 d\n", "\n      d\n"},
      {5 * gib, " LABL2 ", " LABL2 "},
  };
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    bool ok = ftruncate(fd, static_cast<off_t>(length)) == 0;
    for (const piece& p : pieces) {
      ok = ok && pwrite(fd, p.before.data(), p.before.size(), static_cast<off_t>(p.at)) ==
                     static_cast<ssize_t>(p.before.size());
    }
    struct stat st;
    ok = ok && fstat(fd, &st) == 0;
    close(fd);
    if (!ok || st.st_blocks * 512 > (std::int64_t{64} << 20)) {
      GTEST_SKIP() << "this file system cannot make a sparse file of 5 GiB";
    }
  }
  ASSERT_EQ(testing::pass_on_disk(path), 0);

  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), length);
  for (const piece& p : pieces) {
    std::string got(p.after.size(), '?');
    ASSERT_EQ(pread(fd, got.data(), got.size(), static_cast<off_t>(p.at)),
              static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, p.after) << "at offset " << p.at;
  }
  // A line that starts in a hole has a label of zero bytes, which the next window repeats.
  std::string hole_line(6, '?');
  ASSERT_EQ(pread(fd, hole_line.data(), 6, static_cast<off_t>(pieces[3].at + 9)), 6);
  EXPECT_EQ(hole_line, "*\0\0\0\0\0"s);
  close(fd);
}

}  // namespace
}  // namespace tagsift
