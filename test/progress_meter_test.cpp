// Tests of the progress meter: what it leaves on a terminal, and that it stays off elsewhere.
#include "progress_meter.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

namespace tagsift {
namespace {

using namespace std::chrono_literals;

// The line a terminal shows for these bytes: a backspace moves back one column, and a byte
// written over a column replaces what stood there.
std::string on_screen(const std::string& bytes) {
  std::string line;
  std::size_t column = 0;
  for (char c : bytes) {
    if (c == '\b') {
      if (column > 0) --column;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string shown_for(const pass_progress& progress, std::chrono::milliseconds run,
                      progress_meter::timing when, bool terminal) {
  testing::temp_dir dir;
  const std::string path = dir.file("err");
  std::FILE* f = std::fopen(path.c_str(), "w");
  EXPECT_NE(f, nullptr);
  {
    progress_meter meter(f, progress, when, terminal);
    std::this_thread::sleep_for(run);
  }
  std::fclose(f);
  return testing::read_file(path);
}

TEST(progress_meter, shows_a_percentage_and_erases_it) {
  pass_progress progress;
  progress.count_writing(200);
  progress.done(84);
  const std::string bytes = shown_for(progress, 100ms, {0ms, 5ms}, true);
  EXPECT_EQ(bytes.substr(0, 4), " 42%");
  EXPECT_EQ(on_screen(bytes), "") << "what was shown is not erased";
}

TEST(progress_meter, stays_off_for_short_runs_and_other_files) {
  pass_progress progress;
  progress.count_writing(10);
  EXPECT_EQ(shown_for(progress, 20ms, {10s, 5ms}, true), "") << "a short run";
  EXPECT_EQ(shown_for(progress, 50ms, {0ms, 5ms}, false), "") << "not a terminal";
}

TEST(progress_meter, never_shows_a_finished_run_as_done) {
  pass_progress progress;
  progress.count_writing(10);
  progress.done(25);  // counted past the estimate
  // Drawn once, and not again at every interval once held at 99, then erased.
  const std::string bytes = shown_for(progress, 30ms, {0ms, 5ms}, true);
  EXPECT_EQ(bytes, " 99%\b\b\b\b    \b\b\b\b");
}

// The shares drawn for readings in turn: never one below a share drawn before, as when a round's
// work has reached the total and not yet the work done, and never 100 while the run goes on.
TEST(progress_meter, draws_no_share_below_one_it_drew) {
  const struct {
    const char* name;
    std::vector<progress_reading> readings;  // {done, total}
    std::vector<int> want;
  } rows[] = {
      {"a share that grows", {{0, 100}, {42, 100}, {42, 100}, {84, 100}}, {0, 42, 84}},
      {"work in the total before its done",
       {{50, 100}, {50, 300}, {150, 300}, {200, 300}},
       {50, 66}},
      {"a share held below one drawn", {{40, 100}, {30, 100}, {39, 100}, {41, 100}}, {40, 41}},
      {"all done, the run not over", {{10, 10}}, {99}},
      {"all done, read again and again", {{10, 10}, {10, 10}, {10, 10}}, {99}},
      {"done past the total", {{25, 10}, {5, 10}}, {99}},
      {"no total yet", {{0, 0}, {0, 10}}, {0}},
  };
  for (const auto& row : rows) {
    drawn_share share;
    std::vector<int> drawn;
    for (const progress_reading& r : row.readings) {
      const int percent = share.next(r);
      if (percent >= 0) drawn.push_back(percent);
    }
    EXPECT_EQ(drawn, row.want) << row.name;
  }
}

}  // namespace
}  // namespace tagsift
