// Tests of the threaded stage of the reading phase, through the label pass: the same result as the
// reference model whatever the threads, chunks, rounds and blocks on files small enough to cross
// every chunk edge; the known result of listings of megabytes under the default chunking; the
// plan's end when the last chunks hold no label; and the one-CPU run that turns to chunks when
// the one walk's table fills, or when its first block says that it would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "chunk_layout.h"
#include "label_pass.h"
#include "listings.h"
#include "machine_limits.h"
#include "reference_model.h"
#include "run_pass.h"
#include "test_doubles.h"
#include "test_files.h"
#include "union_region.h"

namespace tagsift {

// How GoogleTest shows a parameter of the option sets: by what they set, not as bytes.
void PrintTo(const pass_options& options, std::ostream* out) {
  *out << testing::describe_options(options);
}

namespace {

using namespace std::string_literals;
using testing::describe_options;
using testing::first_difference;
using testing::listing;
using testing::mixed_listing;
using testing::pass_run;
using testing::reference_pass;
using testing::run_pass;

constexpr std::size_t mib = std::size_t{1} << 20;

// Listings with many labels from a pool of `pool`, so that labels wait across chunk ends.
std::string pooled_listing(std::mt19937_64& rng, std::size_t lines, std::size_t pool) {
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static const std::string specials[] = {"     ", "AB\0CD"s, "\xFF\xFF\xFF\xFF\xFF", "\0\0\0\0\0"s};
  auto label = [&]() {
    if (pick(8) == 0) return specials[pick(4)];
    std::string l = "L";
    l.append(std::to_string(10000 + pick(pool)), 1, 4);
    return l;
  };
  std::string out;
  for (std::size_t l = 0; l < lines; ++l) {
    switch (pick(8)) {
      case 0:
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
    if (l + 1 < lines || pick(2)) out += pick(4) ? "\n" : "\r\n";
  }
  return out;
}

// Every thread count with every chunk size once, the rounds forced or not in turn, one with the
// portable screen and two with small table bounds.
std::vector<pass_options> model_option_sets() {
  std::vector<pass_options> sets;
  const unsigned thread_counts[] = {1, 2, 3, 5};
  const std::uint64_t chunks[] = {7, 16, 61, 500};
  const std::uint64_t round_labels[] = {0, 2, 9};
  const screen_filters filter_choices[] = {screen_filters::by_sample, screen_filters::built,
                                           screen_filters::skipped};
  for (unsigned t = 0; t < 4; ++t) {
    for (unsigned c = 0; c < 4; ++c) {
      pass_options o;
      o.threads = thread_counts[t];
      o.chunk_size = chunks[c];
      o.round_labels = round_labels[(t + c) % 3];
      o.block_size = 64;
      // The screen's filters built and skipped whatever the sample says, beside sets that take
      // its word: each way with each thread count, chunk size and round limit.
      o.union_filters = filter_choices[(t + 2 * c) % 3];
      sets.push_back(o);
    }
  }
  sets[5].vector_code = false;
  sets[9].max_pending = 2;
  sets[14].max_pending = 1;
  // Line references cut to a few bits, which the larger files pass; partitions bounded small.
  sets[2].line_ref_bits = 6;
  sets[7].line_ref_bits = 4;
  sets[11].partition_labels = 1;
  sets[12].partition_labels = 3;
  // Waves that grow past the least after the first, by a few chunks or to the rest of the file
  // at once: a slot's offsets take some 64 KiB, so these bytes hold 7, 15 and every chunk.
  const struct {
    unsigned threads;
    std::uint64_t chunk, round_labels, wave_list_bytes;
  } growing[] = {{2, 7, 0, 500 << 10}, {1, 7, 0, 1 << 20}, {3, 16, 9, 1 << 30}};
  for (const auto& g : growing) {
    pass_options o;
    o.threads = g.threads;
    o.chunk_size = g.chunk;
    o.round_labels = g.round_labels;
    o.wave_list_bytes = g.wave_list_bytes;
    o.block_size = 64;
    sets.push_back(o);
  }
  return sets;
}

// Each option set is a test of its own, so that they run side by side.
class threaded_stage_model : public ::testing::TestWithParam<pass_options> {};

std::string option_set_name(const ::testing::TestParamInfo<pass_options>& info) {
  const pass_options& o = info.param;
  std::string name = "threads" + std::to_string(o.threads) + "_chunk" +
                     std::to_string(o.chunk_size) + "_round_labels" +
                     std::to_string(o.round_labels);
  if (!o.vector_code) name += "_portable";
  if (o.max_pending != pass_options{}.max_pending) name += "_bound" + std::to_string(o.max_pending);
  if (o.line_ref_bits != 0) name += "_ref_bits" + std::to_string(o.line_ref_bits);
  if (o.partition_labels != 0) name += "_partition_labels" + std::to_string(o.partition_labels);
  if (o.union_filters == screen_filters::built) name += "_filters_built";
  if (o.union_filters == screen_filters::skipped) name += "_filters_skipped";
  if (o.wave_list_bytes != 0) name += "_wave_list_bytes" + std::to_string(o.wave_list_bytes);
  return name;
}

TEST_P(threaded_stage_model, matches_reference_model) {
  const pass_options& options = GetParam();
  std::mt19937_64 rng(2026);
  for (int i = 0; i < 200; ++i) {
    const std::string input = pooled_listing(rng, 1 + i % 60, 1 + i % 40);
    const testing::reference_result want = reference_pass(input);
    const pass_run got = run_pass(input, options);
    const std::string run = "file " + std::to_string(i) + ", " + describe_options(options);
    ASSERT_EQ(got.status, 0) << run;
    ASSERT_EQ(got.text, want.text) << run;
    ASSERT_EQ(got.report.unfit_stars, want.unfit_stars) << run;
    ASSERT_EQ(got.report.first_unfit_line, want.first_unfit_line) << run;
  }
}

INSTANTIATE_TEST_SUITE_P(option_sets, threaded_stage_model,
                         ::testing::ValuesIn(model_option_sets()), option_set_name);

// The pass on a listing whose result is known, with `options`: its text and its count of the
// labels with no room for the star form checked, each failure naming the run; the run returned
// for checks of its own.
pass_run expect_known_result(const listing& file, const pass_options& options,
                             const std::string& name) {
  pass_run got = run_pass(file.input, options);
  const std::string run = name + ": " + describe_options(options);
  EXPECT_EQ(got.status, 0) << run;
  EXPECT_EQ(first_difference(got.text, file.want), "") << run;
  EXPECT_EQ(got.report.unfit_stars, file.unfit_stars) << run;
  EXPECT_EQ(got.report.first_unfit_line, file.first_unfit_line) << run;
  return got;
}

TEST(threaded_stage, default_chunks_give_the_known_result_of_a_large_listing) {
  // Chunks of the default size, a few of them a thread, and labels that wait across them.
  // The sanitizers make a run many times slower: the listing is smaller there.
  const std::size_t bytes = testing::under_sanitizers ? mib : 10 * mib;
  const listing file = mixed_listing(bytes, 11);
  // Fewer labels a round than wait at the chunks' ends: a few rounds.
  const std::uint64_t forced_round = bytes / 50;
  const struct {
    const char* name;
    unsigned threads;
    std::uint64_t round_labels;
  } rows[] = {
      {"the one walk", 1, 0}, {"2 threads", 2, 0}, {"3 threads", 3, 0},
      {"4 threads", 4, 0},    {"8 threads", 8, 0}, {"3 threads, rounds forced", 3, forced_round},
  };
  std::uint64_t one_walk_end = 0;
  for (const auto& row : rows) {
    pass_options options;
    options.threads = row.threads;
    options.round_labels = row.round_labels;
    const pass_run got = expect_known_result(file, options, row.name);
    const std::string run = std::string(row.name) + ": " + describe_options(options);
    if (got.status != 0) continue;
    if (row.threads == 1) {
      EXPECT_EQ(got.plan.rounds, 0u) << run;
      one_walk_end = write_end(got.plan);
      continue;
    }
    EXPECT_GE(got.plan.rounds, row.round_labels ? 2u : 1u) << run;
    EXPECT_EQ(got.plan.threads, row.threads) << run;
    EXPECT_EQ(write_end(got.plan), one_walk_end) << run;
  }
}

TEST(threaded_stage, output_does_not_depend_on_threads_chunks_or_rounds) {
  const listing file = mixed_listing(300 << 10, 7);
  const struct {
    unsigned threads;
    std::uint64_t chunk, round_labels;
    std::size_t block;
  } rows[] = {{1, 4096, 0, 1 << 20}, {4, 10007, 0, 4096}, {8, 65536, 5000, 1 << 20},
              {3, 777, 4000, 512},   {16, 3000, 0, 64},   {2, 150000, 0, 100000}};
  for (const auto& row : rows) {
    pass_options o;
    o.threads = row.threads;
    o.chunk_size = row.chunk;
    o.round_labels = row.round_labels;
    o.block_size = row.block;
    const pass_run got = expect_known_result(file, o, "default listing");
    if (row.round_labels != 0) {
      EXPECT_GT(got.plan.rounds, 1u) << describe_options(o);
    }
  }
}

TEST(threaded_stage, last_chunks_without_a_label_keep_the_last_form) {
  // The plan's last label start, and with it the growth byte and the end of the writing, comes
  // from the last chunk that holds a label, not from the last chunk.
  const struct {
    const char* name;
    std::string input;
    std::uint64_t write_end;
  } rows[] = {
      {"a growing label, then windows only", "ABCDE\n\xFF\xFF\xFF\xFF\xFF", 12},
      {"a growing label alone in the last window", "x\n\xFF\xFF\xFF\xFF\xFF", 8},
      {"a growing label of zeros after a starred one", "AAAAA AAAAA\n\0\0ABC"s, 18},
      {"a blanked label ending the file", "x\nABCDE", 7},
      {"a label, then a short tail", "AAAAA x\nAAAAA yz\nab\n", 14},
      {"a label, then a long tail with no line feed", "xy\nABCDE ABCDE and no more lines", 9},
  };
  for (const auto& row : rows) {
    const testing::reference_result want = reference_pass(row.input);
    const pass_run one_walk = run_pass(row.input);
    ASSERT_EQ(one_walk.status, 0) << row.name;
    EXPECT_EQ(write_end(one_walk.plan), row.write_end) << row.name << ": the one walk";
    bool last_chunk_unlabelled = false;
    for (unsigned threads : {1u, 2u}) {
      for (std::uint64_t chunk : {1, 2, 3, 4, 5, 8}) {
        pass_options options;
        options.threads = threads;
        options.chunk_size = chunk;
        const std::string run = std::string(row.name) + ": " + describe_options(options);
        const pass_run got = run_pass(row.input, options);
        ASSERT_EQ(got.status, 0) << run;
        EXPECT_EQ(got.text, want.text) << run;
        EXPECT_EQ(got.report.unfit_stars, want.unfit_stars) << run;
        EXPECT_EQ(write_end(got.plan), row.write_end) << run;
        last_chunk_unlabelled |= got.plan.parts.back().labelled_lines == 0;
      }
    }
    EXPECT_TRUE(last_chunk_unlabelled) << row.name << ": no run had a last chunk without a label";
  }
}

TEST(threaded_stage, line_references_at_the_limit_of_their_bits_give_the_known_result) {
  // Chunks of 7 windows hold 3 labelled lines at most: 2 bits of ordinal, and the chunks' bits
  // beside them. Every width from too few for any file to more than enough, so that one of them
  // is the exact limit of each file.
  std::mt19937_64 rng(77);
  for (int i = 0; i < 20; ++i) {
    const std::string input = pooled_listing(rng, 20 + 10 * i, 1 + i % 30);
    const testing::reference_result want = reference_pass(input);
    for (unsigned bits = 1; bits <= 12; ++bits) {
      pass_options options;
      options.threads = 3;
      options.chunk_size = 7;
      options.line_ref_bits = bits;
      const std::string run = "file " + std::to_string(i) + ", " + describe_options(options);
      const pass_run got = run_pass(input, options);
      ASSERT_EQ(got.status, 0) << run;
      ASSERT_EQ(got.text, want.text) << run;
    }
  }
}

TEST(threaded_stage, a_partition_past_its_bound_narrows_the_round) {
  // Every label in one partition of the union, named again later so that many wait: a bound
  // below the partition's labels splits the round inside the partition.
  std::mt19937_64 rng(31);
  std::vector<std::string> labels;
  while (labels.size() < 300) {
    const std::uint64_t tag = rng() & internal::tag_mask;
    const internal::label_key key = internal::key_of_tag(5, tag);
    if (internal::region_partition_of(internal::filter_hash::of(key), tag) != 5) continue;
    std::string label(label_width, ' ');
    for (std::size_t k = 0; k < label_width; ++k) label[k] = static_cast<char>(key >> (8 * k));
    if (label.find('\0') == std::string::npos && label.find('\n') == std::string::npos) {
      labels.push_back(label);
    }
  }
  std::string input;
  for (std::size_t l = 0; l < 3000; ++l) {
    input += labels[rng() % labels.size()] + (rng() % 2 ? " op " + labels[rng() % 300] : "") + "\n";
  }
  const testing::reference_result want = reference_pass(input);
  for (std::uint64_t bound : {0, 5, 40}) {
    for (unsigned threads : {2u, 4u}) {
      pass_options options;
      options.threads = threads;
      options.chunk_size = 997;
      options.partition_labels = bound;
      const std::string run = describe_options(options);
      const pass_run got = run_pass(input, options);
      ASSERT_EQ(got.status, 0) << run;
      EXPECT_EQ(first_difference(got.text, want.text), "") << run;
      if (bound != 0) {
        EXPECT_GT(got.plan.rounds, 1u) << run;
      }
    }
  }
}

// A budget that a wave's lists alone pass cannot be met by narrowing the round's range, which
// would end in a round a hash, each walking the file again: the reading is done on fewer threads
// instead, down to the one walk. Run in a child with a deadline, so that a run that never ends
// fails rather than hangs.
TEST(threaded_stage, a_budget_below_the_lists_takes_fewer_threads) {
  const listing file = testing::named_later(20000, 5000);
  const testing::child_end end = testing::run_in_child(
      [&] {
        pass_options options;
        options.threads = 4;
        options.round_bytes = 1;
        const pass_run got = run_pass(file.input, options);
        const std::string failed =
            got.status != 0 ? "status " + std::to_string(got.status)
            : got.plan.threads != 1
                ? "read on " + std::to_string(got.plan.threads) + " threads, not in one walk"
                : first_difference(got.text, file.want);
        testing::say_to_parent(failed);
        return failed.empty() ? 0 : 1;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(end.exited_with(0)) << end.said << " (" << end.describe()
                                  << "; killed at the deadline: a round a hash)";
}

// Runs `file` with `options` at every budget from `from` below `to`, each a 1/steps step above
// the last, in a child with a deadline, so that a run taking a round a hash fails rather than
// hangs; expects each to end with the file's known result.
void expect_exact_over_budgets(const listing& file, pass_options options, std::uint64_t from,
                               std::uint64_t to, std::uint64_t steps) {
  const testing::child_end end = testing::run_in_child([&] {
    std::string failed;
    for (std::uint64_t budget = from; budget < to && failed.empty(); budget += budget / steps) {
      options.round_bytes = budget;
      const pass_run got = run_pass(file.input, options);
      failed = got.status != 0 ? "status " + std::to_string(got.status)
                               : first_difference(got.text, file.want);
      if (!failed.empty()) failed += " at a budget of " + std::to_string(budget);
    }
    testing::say_to_parent(failed);
    return failed.empty() ? 0 : 1;
  });
  EXPECT_TRUE(end.exited_with(0)) << end.said << " (" << end.describe()
                                  << "; killed at the deadline: a round a hash)";
}

// Labels crowded into one hash partition, each in three lines of a first part and named once in
// a second, so that its region partitions fill to their room: budgets of bytes and of labels
// that cut that hash partition part way narrow the round inside it at many waves, and each run
// ends with what the one walk makes of the file.
TEST(threaded_stage, labels_crowded_into_one_hash_partition_finish_exactly_under_budgets) {
  std::mt19937_64 rng(41);
  std::vector<std::string> labels;
  while (labels.size() < 20000) {
    const internal::label_key key =
        internal::key_of_tag(9u << internal::split_bits, rng() & internal::tag_mask);
    std::string label(label_width, ' ');
    for (std::size_t k = 0; k < label_width; ++k) label[k] = static_cast<char>(key >> (8 * k));
    if (label.find('\0') == std::string::npos && label.find('\n') == std::string::npos) {
      labels.push_back(label);
    }
  }
  std::vector<std::size_t> first_part;
  for (std::size_t i = 0; i < 3 * labels.size(); ++i) first_part.push_back(i / 3);
  std::shuffle(first_part.begin(), first_part.end(), rng);
  listing file;
  for (std::size_t i : first_part) file.input += labels[i] + " x\n";
  for (const std::string& label : labels) file.input += "----- " + label + "\n";
  pass_options one_walk;
  one_walk.threads = 1;
  const pass_run walked = run_pass(file.input, one_walk);
  ASSERT_EQ(walked.status, 0);
  ASSERT_EQ(walked.plan.threads, 1u);
  file.want = walked.text;
  for (std::uint64_t chunk : {4096, 16384}) {
    pass_options options;
    options.threads = 2;
    options.chunk_size = chunk;
    expect_exact_over_budgets(file, options, 600 << 10, 3 << 19,
                              testing::under_sanitizers ? 4 : 16);
    for (std::uint64_t round_labels : {2000, 5000, 9000, 15000}) {
      options.round_labels = round_labels;
      const pass_run got = run_pass(file.input, options);
      const std::string run = describe_options(options);
      ASSERT_EQ(got.status, 0) << run;
      EXPECT_EQ(first_difference(got.text, file.want), "") << run;
      EXPECT_GT(got.plan.rounds, 1u) << run;
    }
  }
}

// A budget above a wave's lists but not above them and the union's fixed parts (the counts of
// lines by chunk, the tables at their first size) cannot be met by narrowing either. Budgets on
// both sides of that window, in small steps, each end with the exact result: in a child with a
// deadline, so that a run taking a round a hash fails rather than hangs.
TEST(threaded_stage, budgets_about_the_lists_and_the_unions_fixed_parts_end_exactly) {
  pass_options options;
  options.threads = 2;
  expect_exact_over_budgets(mixed_listing(300 << 10, 7), options, 256 << 10, 4 << 20, 32);
}

// The budget holds the union and a wave's lists at once: the most memory held at once passes
// what a run holds without them by no more than the budget. That run is one of a listing of the
// same length and layout whose labels recur at once, so that none waits; the walks' tables are
// kept small in both, so that they hold alike.
TEST(threaded_stage, peak_memory_stays_within_the_budget) {
  const listing file = testing::named_later(120000, 60000);
  std::string none_wait;
  while (none_wait.size() < file.input.size()) none_wait += "      x\n";
  none_wait.resize(file.input.size());
  pass_options options;
  options.threads = 2;
  options.chunk_size = 64 << 10;
  options.block_size = 4096;
  options.max_pending = 1024;
  testing::counting_memory base_memory;
  options.memory = &base_memory;
  ASSERT_EQ(run_pass(none_wait, options).status, 0);
  const std::uint64_t base = base_memory.peak();
  constexpr std::uint64_t budget = std::uint64_t{2} << 20;  // a few rounds
  testing::counting_memory memory;
  options.memory = &memory;
  options.round_bytes = budget;
  const pass_run got = run_pass(file.input, options);
  const std::string run = describe_options(options);
  ASSERT_EQ(got.status, 0) << run;
  EXPECT_EQ(first_difference(got.text, file.want), "") << run;
  EXPECT_EQ(got.plan.threads, 2u) << run;
  EXPECT_GT(got.plan.rounds, 1u) << run;
  EXPECT_LE(memory.peak(), base + budget) << run << ": " << base << " held without the union";
}

TEST(threaded_stage, one_cpu_turns_to_chunks_when_the_table_fills) {
  // On one CPU a file of a few MiB or more is read in one walk until more labels wait than its
  // table holds; then the file is read again in chunks on the one thread.
  constexpr std::size_t one_walk_bound = internal::default_max_pending;
  constexpr std::size_t least_bytes = 4 * mib + 4096;  // a file this large may be chunked
  const struct {
    const char* name;
    std::size_t labels, waiting;  // lines of labels, each named this many lines later
    std::size_t max_pending;
    bool under_sanitizers;  // fast enough to run there
  } rows[] = {
      {"2,000 labels waiting, a table bound of 1,000", 3000, 2000, 1000, true},
      {"more labels waiting than the one walk's table holds", one_walk_bound + 100000,
       one_walk_bound + 50000, one_walk_bound, false},
  };
  for (const auto& row : rows) {
    if (testing::under_sanitizers && !row.under_sanitizers) continue;
    listing file = testing::named_later(row.labels, row.waiting);
    while (file.input.size() < least_bytes) {
      file.input += "      x\n";  // its label recurs at once
      file.want += "*     x\n";
    }
    pass_options options;  // threads 0: as many as the machine's one CPU allows
    options.machine.cpus = 1;
    options.machine.memory = std::uint64_t{8} << 30;
    options.max_pending = row.max_pending;
    const pass_run got = run_pass(file.input, options);
    ASSERT_EQ(got.status, 0) << row.name;
    EXPECT_EQ(first_difference(got.text, file.want), "") << row.name;
    EXPECT_NE(got.plan.rounds, 0u) << row.name << ": read in one walk, not in chunks";
    EXPECT_EQ(got.plan.threads, 1u) << row.name;
  }
}

TEST(threaded_stage, one_cpu_leaves_the_one_walk_at_a_first_block_of_labels_no_window_names) {
  // On one CPU the one walk ends after its first block when no window of it names one of its
  // labels and their count at the block's share of the file passes the table's bound: the file
  // is then read in chunks from its start. Blocks of 4 KiB hold some 500 labels of eight-byte
  // lines, some 525,000 at that share of the file. Either way, the known result.
  constexpr std::size_t least_bytes = 4 * mib + 4096;  // a file this large may be chunked
  const struct {
    const char* name;
    std::size_t distance;  // each label named this many lines later
    std::size_t max_pending;
    bool in_chunks;
  } rows[] = {
      {"named past the first block, past the bound at its share", 1000, 5000, true},
      {"named past the first block, within the bound at its share", 1000, 600000, false},
      {"named within the first block", 50, 5000, false},
  };
  for (const auto& row : rows) {
    listing file = testing::named_later(20000, row.distance);
    while (file.input.size() < least_bytes) {
      file.input += "      x\n";  // its label recurs at once
      file.want += "*     x\n";
    }
    for (bool vector_code : {true, false}) {
      pass_options options;  // a machine of one CPU
      options.block_size = 4096;
      options.max_pending = row.max_pending;
      options.vector_code = vector_code;
      const std::string run = std::string(row.name) + ", " + describe_options(options);
      const pass_run got = run_pass(file.input, options);
      ASSERT_EQ(got.status, 0) << run;
      EXPECT_EQ(first_difference(got.text, file.want), "") << run;
      EXPECT_EQ(got.plan.rounds != 0, row.in_chunks) << run;
    }
  }
}

// The screen's filters cost a read of the union: its sample builds them where the windows that
// pass the byte sets are at least as many as the union's lines, and skips them where few pass,
// as on six-byte lines, whose every window but the skipped line starts crosses a line feed.
// Built or skipped, the stars are the same.
TEST(threaded_stage, the_screen_builds_its_filters_where_enough_windows_pass_its_byte_sets) {
  std::mt19937_64 rng(41);
  // Labels of a letter and four digits.
  auto label = [](char letter, std::size_t i) {
    std::string l(1, letter);
    l.append(std::to_string(10000 + i), 1, 4);
    return l;
  };
  std::string six_byte_lines, named_from_a_pool;
  for (std::size_t l = 0; l < 9000; ++l) six_byte_lines += label('Q', l) + "\n";
  for (std::size_t l = 0; l < 8000; ++l) {
    named_from_a_pool += label('P', rng() % 500) + " op " + label('P', rng() % 500) + "\n";
  }
  const struct {
    const char* name;
    std::string input;
    bool filters_pay;
  } rows[] = {
      {"six-byte lines of distinct labels", six_byte_lines, false},
      {"labels of a small pool named on every line", named_from_a_pool, true},
  };
  for (const auto& row : rows) {
    const testing::reference_result want = reference_pass(row.input);
    for (screen_filters filters :
         {screen_filters::by_sample, screen_filters::built, screen_filters::skipped}) {
      pass_options options;
      options.threads = 3;
      options.chunk_size = 4096;
      options.union_filters = filters;
      const std::string run = std::string(row.name) + ", " + describe_options(options);
      const pass_run got = run_pass(row.input, options);
      ASSERT_EQ(got.status, 0) << run;
      EXPECT_EQ(first_difference(got.text, want.text), "") << run;
      const bool built = filters == screen_filters::built ||
                         (filters == screen_filters::by_sample && row.filters_pay);
      EXPECT_EQ(got.plan.filtered_rounds, built ? got.plan.rounds : 0) << run;
    }
  }
}

// Each thread walks and screens a run of chunks side by side, so a wave holds chunks far apart
// and a later wave may bring a line before the one the union holds. Lines of 16 bytes in chunks
// of 16 windows: line c opens chunk c. On two threads 8 chunks make the runs 0-3 and 4-7, walked
// in waves of {0, 1, 4, 5} and {2, 3, 6, 7}; on three, 12 chunks make waves of {0, 1, 4, 5, 8, 9}
// and {2, 3, 6, 7, 10, 11}. Of a label's waiting lines the one latest in the file is kept,
// whichever wave brings it, and only a window of a later chunk stars it. Each row is read with
// the union in one round and in rounds of one label.
TEST(threaded_stage, equal_labels_in_runs_far_apart_keep_the_latest_line) {
  // A line of `label` and `rest`, filled with dots to 16 bytes; its forms when starred and when
  // blanked.
  auto padded = [](std::string text) {
    text.resize(15, '.');
    text.push_back('\n');
    return text;
  };
  auto line = [&](const std::string& label, const std::string& rest) {
    return padded(std::string(label).append(" ").append(rest));
  };
  auto starred = [&](const std::string& label, const std::string& rest) {
    return padded(std::string("*").append(label).append(rest));
  };
  auto blanked = [&](const std::string& rest) { return padded(std::string(6, ' ').append(rest)); };
  // Lines of their own labels, none recurred, from line `from` to before `to`.
  auto others = [&](int from, int to, bool want) {
    std::string out;
    for (int c = from; c < to; ++c) {
      std::string label(5, static_cast<char>('a' + c));
      label[0] = 'L';
      out += want ? blanked("") : line(label, "");
    }
    return out;
  };
  const struct {
    const char* name;
    unsigned threads;
    std::string input, want;
  } rows[] = {
      {"the line of a later run, merged first, is kept", 2,
       others(0, 2, false) + line("XXXXX", "") + others(3, 4, false) + line("XXXXX", "") +
           others(5, 8, false),
       others(0, 2, true) + starred("XXXXX", "") + others(3, 4, true) + blanked("") +
           others(5, 8, true)},
      {"a window of an earlier run's chunk, walked later, stars nothing", 2,
       others(0, 2, false) + line("L2222", "XXXXX") + others(3, 4, false) + line("XXXXX", "") +
           others(5, 8, false),
       others(0, 2, true) + blanked("XXXXX") + others(3, 4, true) + blanked("") +
           others(5, 8, true)},
      {"a window of a later run's chunk stars the line kept", 2,
       others(0, 2, false) + line("XXXXX", "") + others(3, 4, false) + line("XXXXX", "") +
           others(5, 6, false) + line("L6666", "XXXXX") + others(7, 8, false),
       others(0, 2, true) + starred("XXXXX", "") + others(3, 4, true) + starred("XXXXX", "") +
           others(5, 6, true) + blanked("XXXXX") + others(7, 8, true)},
      {"three runs: the last of four lines comes in the first wave", 3,
       others(0, 1, false) + line("XXXXX", "") + others(2, 3, false) + line("XXXXX", "") +
           line("XXXXX", "") + others(5, 9, false) + line("XXXXX", "") + others(10, 12, false),
       others(0, 1, true) + starred("XXXXX", "") + others(2, 3, true) + starred("XXXXX", "") +
           starred("XXXXX", "") + others(5, 9, true) + blanked("") + others(10, 12, true)},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(reference_pass(row.input).text, row.want) << row.name << ": the model";
    for (std::uint64_t round_labels : {0, 1}) {
      pass_options options;
      options.threads = row.threads;
      options.chunk_size = 16;
      options.round_labels = round_labels;
      const std::string run = std::string(row.name) + ": " + describe_options(options);
      const pass_run got = run_pass(row.input, options);
      ASSERT_EQ(got.status, 0) << run;
      EXPECT_EQ(got.plan.parts.size(), row.input.size() / 16) << run;
      EXPECT_EQ(first_difference(got.text, row.want), "") << run;
    }
  }
}

TEST(threaded_stage, waves_that_grow_with_the_union_give_the_known_result) {
  // Many labels wait far, so that the union grows and its waves with it: by the default share
  // of its bytes or to the chunks a thread that later waves take at least, by the lists' bytes
  // the options give, within a budget that bounds them, and in rounds that each start again from
  // the least wave.
  const std::size_t bytes = testing::under_sanitizers ? 2 * mib : 6 * mib;
  const listing file = mixed_listing(bytes, 23);
  const struct {
    const char* name;
    unsigned threads;
    std::uint64_t chunk, round_labels, round_bytes, wave_list_bytes;
  } rows[] = {
      {"the union's share, 2 threads", 2, 4096, 0, 0, 0},
      {"the union's share, 3 threads, rounds forced", 3, 4096, bytes / 60, 0, 0},
      {"1 MiB of lists, 1 thread", 1, 4096, 0, 0, 1 << 20},
      {"8 MiB of lists, 4 threads", 4, 2048, 0, 0, 8 << 20},
      {"8 MiB of lists in a budget of 3 MiB", 2, 4096, 0, 3 << 20, 8 << 20},
      {"grown waves in a budget of 2 MiB, 3 threads", 3, 4096, 0, 2 << 20, 0},
  };
  for (const auto& row : rows) {
    pass_options options;
    options.threads = row.threads;
    options.chunk_size = row.chunk;
    options.round_labels = row.round_labels;
    options.round_bytes = row.round_bytes;
    options.wave_list_bytes = row.wave_list_bytes;
    expect_known_result(file, options, row.name);
  }
}

// A round whose region was sized at an early wave to the rest of its range may meet a later wave
// whose lists no longer fit beside it: the region is held already, so narrowing gives nothing
// back, and a round that narrowed on for it would end at a single hash, the next round again.
// Budgets in small steps over labels that all wait to the end, each ending with the exact result:
// in a child with a deadline, so that a run taking a round a hash fails rather than hangs.
TEST(threaded_stage, budgets_a_held_region_fills_end_exactly) {
  pass_options options;
  options.threads = 1;
  options.chunk_size = 4096;
  // Under the sanitizers, a run takes some twenty times as long: fewer steps.
  expect_exact_over_budgets(testing::named_later(30000, 30000), options, 1 << 20, 5 << 19,
                            testing::under_sanitizers ? 16 : 64);
}

// Where the region and a wave's lists that are held already leave the budget no room, a range
// the region holds without growing takes nothing more and is merged: it keeps its threads, where
// narrowing on would end at a single hash that fits no better and fail the reading.
TEST(threaded_stage, a_wave_beside_a_held_region_keeps_its_threads) {
  const listing file = testing::named_later(30000, 30000);
  for (std::uint64_t budget = 1500 << 10; budget < (2 << 20); budget += budget / 32) {
    pass_options options;
    options.threads = 2;
    options.chunk_size = 4096;
    options.round_bytes = budget;
    const pass_run got = run_pass(file.input, options);
    const std::string run = describe_options(options);
    ASSERT_EQ(got.status, 0) << run;
    EXPECT_EQ(first_difference(got.text, file.want), "") << run;
    EXPECT_EQ(got.plan.threads, 2u) << run;
  }
}

// Passes every call to a file in memory, and holds each read that starts in [from, to) for a
// while: the thread that walks those bytes falls behind, and the others take more of each wave's
// chunks than they would.
class stalling_file : public file_io {
 public:
  stalling_file(std::string data, std::uint64_t from, std::uint64_t to)
      : inner_(std::move(data)), from_(from), to_(to) {}
  io_status size(std::uint64_t* length) override { return inner_.size(length); }
  io_status stamp(file_stamp* now) override { return inner_.stamp(now); }
  io_status read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) override {
    if (offset >= from_ && offset < to_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return inner_.read_at(offset, buf, len, got);
  }
  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override {
    return inner_.write_at(offset, buf, len);
  }
  io_status holes(std::vector<byte_range>* found) override { return inner_.holes(found); }
  io_status reserve(std::uint64_t offset, std::uint64_t len) override {
    return inner_.reserve(offset, len);
  }
  io_status close() override { return inner_.close(); }
  const std::string& data() const { return inner_.data; }

 private:
  testing::memory_file inner_;
  const std::uint64_t from_, to_;
};

// The rounds of a file are decided from what its labels take, not from which thread walked
// which chunk: the same listing under the same budget takes the same rounds whether the threads
// share each wave evenly or one of them falls behind on its chunks. Each thread keeps the pieces
// its lists took in the round's waves so far; counted at what they held, a thread that took
// more chunks of one wave made the budget narrow the next rounds further.
TEST(threaded_stage, rounds_do_not_depend_on_which_thread_walked_which_chunk) {
  const listing file = testing::named_later(1 << 20, 1 << 20);  // every label waits to the end
  pass_options options;
  options.threads = 4;
  options.chunk_size = 512 << 10;
  options.round_bytes = 10 << 20;
  const std::uint64_t chunk = options.chunk_size, length = file.input.size();
  const struct {
    const char* name;
    std::uint64_t from, to;
  } rows[] = {
      {"no read held", 0, 0},
      {"the first chunk's reads held", 0, chunk},
      {"every fourth chunk's reads held", length / 4, length / 4 + chunk},
      {"the last chunks' reads held", length - 2 * chunk, length},
  };
  std::uint64_t rounds = 0;
  for (const auto& row : rows) {
    stalling_file stalling(file.input, row.from, row.to);
    label_plan plan;
    ASSERT_EQ(plan_labels(stalling, options, &plan), 0) << row.name;
    write_report report;
    ASSERT_EQ(write_labels(stalling, plan, options, &report), 0) << row.name;
    EXPECT_EQ(first_difference(stalling.data(), file.want), "") << row.name;
    EXPECT_GT(plan.rounds, 1u) << row.name;
    if (rounds == 0) rounds = plan.rounds;
    EXPECT_EQ(plan.rounds, rounds) << row.name;
  }
}
// Many merge tasks on many threads, in many waves of small chunks, star lines of the same
// chunks, and of chunks side by side whose bits lie in neighbouring words; every star is set by
// the task that owns its chunk, beside the next wave's walk or before the round's screen. Most
// labels of the listing wait to its end, so the union holds enough of them to take many tasks.
TEST(threaded_stage, many_merge_tasks_star_lines_of_the_same_and_neighbouring_chunks) {
  const std::size_t bytes = testing::under_sanitizers ? mib : 6 * mib;
  const listing file = mixed_listing(bytes, 31);
  const struct {
    const char* name;
    unsigned threads;
    std::uint64_t chunk, round_labels, wave_list_bytes;
  } rows[] = {
      {"8 threads, the least waves", 8, 4096, 0, 1},
      {"15 threads, chunks of 1 KiB, rounds forced", 15, 1024, bytes / 60, 1},
      {"5 threads, chunks of 256 bytes, waves that grow", 5, 256, 0, 0},
  };
  for (const auto& row : rows) {
    pass_options options;
    options.threads = row.threads;
    options.chunk_size = row.chunk;
    options.round_labels = row.round_labels;
    options.wave_list_bytes = row.wave_list_bytes;
    const pass_run got = expect_known_result(file, options, row.name);
    EXPECT_EQ(got.plan.threads, row.threads) << row.name;
    if (row.round_labels != 0) {
      EXPECT_GT(got.plan.rounds, 1u) << row.name;
    }
  }
}

// The stars of a round's last merge are set before its screen stars lines and before the
// writing reads the bits: on two threads the chunks of 32 bytes run 0-3 and 4-7, and the last
// wave takes chunks 3 and 7, whose lines of XXXXX the merge decides, starring chunk 3's; a name
// in chunk 7 stars the other line of chunk 3, in the same word, from the screen. Each way the
// screen may take (its sample, filters built or skipped), and in rounds of a label each.
TEST(threaded_stage, the_last_merges_stars_are_set_before_the_screen_and_the_writing) {
  auto line = [](const std::string& text) { return testing::padded(text, 15) + "\n"; };
  std::string input;
  for (int c = 0; c < 8; ++c) {
    std::string a(5, static_cast<char>('A' + c)), b(5, static_cast<char>('a' + c));
    a[0] = b[0] = 'L';
    if (c == 3) {
      input += line("YYYYY") + line("XXXXX");
    } else if (c == 7) {
      input += line("XXXXX") + line(b + " YYYYY");
    } else {
      input += line(a) + line(b);
    }
  }
  const std::string want = reference_pass(input).text;
  ASSERT_EQ(want.substr(6 * 16, 32), "*YYYYYxxxxxxxxx\n*XXXXXxxxxxxxxx\n") << "the model";
  for (screen_filters filters :
       {screen_filters::by_sample, screen_filters::built, screen_filters::skipped}) {
    for (std::uint64_t round_labels : {0, 1}) {
      pass_options options;
      options.threads = 2;
      options.chunk_size = 32;
      options.round_labels = round_labels;
      options.union_filters = filters;
      const std::string run = describe_options(options);
      const pass_run got = run_pass(input, options);
      ASSERT_EQ(got.status, 0) << run;
      EXPECT_EQ(got.plan.parts.size(), 8u) << run;
      EXPECT_EQ(first_difference(got.text, want), "") << run;
    }
  }
}

}  // namespace
}  // namespace tagsift
