// Tests of the progress meter: what it leaves on a terminal, and that it stays off elsewhere.
#include "progress_meter.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <thread>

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
  progress.total = 200;
  progress.done = 84;
  const std::string bytes = shown_for(progress, 100ms, {0ms, 5ms}, true);
  EXPECT_EQ(bytes.substr(0, 4), " 42%");
  EXPECT_EQ(on_screen(bytes), "") << "what was shown is not erased";
}

TEST(progress_meter, stays_off_for_short_runs_and_other_files) {
  pass_progress progress;
  progress.total = 10;
  EXPECT_EQ(shown_for(progress, 20ms, {10s, 5ms}, true), "") << "a short run";
  EXPECT_EQ(shown_for(progress, 50ms, {0ms, 5ms}, false), "") << "not a terminal";
}

TEST(progress_meter, never_shows_a_finished_run_as_done) {
  pass_progress progress;
  progress.total = 10;
  progress.done = 25;  // counted past the estimate
  const std::string bytes = shown_for(progress, 30ms, {0ms, 5ms}, true);
  EXPECT_EQ(bytes.substr(0, 4), " 99%");
  EXPECT_EQ(on_screen(bytes), "");
}

}  // namespace
}  // namespace tagsift
