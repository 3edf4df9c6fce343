// Tests of the count of a pass's work alone: what the phases report, in the orders a pass makes
// them, and the counts a meter then reads.
#include "progress_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tagsift {
namespace {

// One report of a phase: rounds_now takes all three numbers, done, writing and plan_reading the
// first.
struct report {
  enum op_kind { writing, start_reading, plan_reading, rounds_now, done, abandon_reading } op;
  std::uint64_t a = 0, b = 0, c = 0;
};

void make(pass_progress& progress, const report& r) {
  switch (r.op) {
    case report::writing:
      return progress.count_writing(r.a);
    case report::start_reading:
      return progress.start_reading();
    case report::plan_reading:
      return progress.plan_reading(r.a);
    case report::rounds_now:
      return progress.rounds_now(r.a, r.b, r.c);
    case report::done:
      return progress.done(r.a);
    case report::abandon_reading:
      return progress.abandon_reading();
  }
}

// Every row but the first two ends as a pass does, with the writing's work done: at the whole.
// After every report the work done is within the whole, and the share done is at least the one
// before, but where a first round's count grows.
TEST(progress_count, counts_the_whole_pass_through_its_attempts_and_rounds) {
  using r = report;
  const struct {
    const char* name;
    std::vector<report> input;
    progress_reading want;
  } rows[] = {
      {"nothing reported", {}, {0, 0}},
      {"the writing counted first", {{r::writing, 100}}, {0, 100}},
      {"the one walk",
       {{r::writing, 100},
        {r::start_reading},
        {r::plan_reading, 90},
        {r::done, 90},
        {r::done, 100}},
       {190, 190}},
      // 50 of 150 done, and 50 more to do: 26 more done keep the share a third.
      {"a later round's count that grows keeps the share",
       {{r::writing, 100},
        {r::start_reading},
        {r::rounds_now, 0, 1, 50},
        {r::done, 50},
        {r::rounds_now, 1, 2, 50},
        {r::done, 50},
        {r::rounds_now, 2, 2, 50},
        {r::done, 100}},
       {226, 226}},
      {"the first round's count grows, then shrinks",
       {{r::writing, 100},
        {r::start_reading},
        {r::rounds_now, 0, 1, 100},
        {r::done, 50},
        {r::rounds_now, 0, 3, 100},
        {r::done, 50},
        {r::rounds_now, 1, 2, 100},
        {r::done, 100},
        {r::rounds_now, 2, 2, 100},
        {r::done, 100}},
       {300, 300}},
      {"rounds counted and not needed leave the whole",
       {{r::writing, 100},
        {r::start_reading},
        {r::rounds_now, 0, 4, 100},
        {r::done, 100},
        {r::rounds_now, 1, 4, 100},
        {r::done, 100},
        {r::rounds_now, 2, 2, 100},
        {r::done, 100}},
       {300, 300}},
      // 40 of the first walk's 100 done: the 60 left leave; the next walk's 100 keep the share.
      {"a failed attempt leaves the work it did",
       {{r::writing, 100},
        {r::start_reading},
        {r::plan_reading, 100},
        {r::done, 40},
        {r::abandon_reading},
        {r::start_reading},
        {r::plan_reading, 100},
        {r::done, 100},
        {r::done, 100}},
       {281, 281}},
      {"a retry counts its rounds afresh",
       {{r::writing, 100},
        {r::start_reading},
        {r::rounds_now, 0, 2, 100},
        {r::done, 50},
        {r::abandon_reading},
        {r::start_reading},
        {r::rounds_now, 0, 1, 100},
        {r::done, 100},
        {r::rounds_now, 1, 1, 100},
        {r::done, 100}},
       {250, 250}},
      {"a walk done whole but stopped, then rounds",
       {{r::writing, 100},
        {r::start_reading},
        {r::plan_reading, 100},
        {r::done, 100},
        {r::abandon_reading},
        {r::start_reading},
        {r::rounds_now, 0, 1, 200},
        {r::done, 200},
        {r::rounds_now, 1, 1, 200},
        {r::done, 100}},
       {400, 400}},
  };
  for (const auto& row : rows) {
    pass_progress progress;
    progress_reading before = progress.reading();
    for (std::size_t k = 0; k < row.input.size(); ++k) {
      const report& step = row.input[k];
      make(progress, step);
      const progress_reading now = progress.reading();
      EXPECT_LE(now.done, now.total) << row.name << ", report " << k;
      const bool first_count = step.op == report::rounds_now && step.a == 0;
      if (!first_count && before.total != 0) {
        EXPECT_GE(now.done * before.total, before.done * now.total)
            << row.name << ", report " << k << ": the share done fell";
      }
      before = now;
    }
    EXPECT_EQ(before.done, row.want.done) << row.name;
    EXPECT_EQ(before.total, row.want.total) << row.name;
  }
}

}  // namespace
}  // namespace tagsift
