// How far a long run has got, shown on a terminal after the progress message and erased before
// the next message, so that the screen ends as it would without it. Tested by
// progress_meter_test.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "progress_count.h"

namespace tagsift {

// The percentages a meter draws for the readings of one run, in turn: the share of the work
// done, never less than a share drawn before (a reading may come between a count that grew and
// the other), and at most 99, since the run is not over while the meter shows.
class drawn_share {
 public:
  // The percentage to draw for `now`, or -1 when the drawing stays as it is.
  int next(progress_reading now);

 private:
  int last_ = -1;  // the share of the last drawing, before it was held to 99
};

class progress_meter {
 public:
  struct timing {
    std::chrono::milliseconds delay{1000};    // nothing is shown for a run shorter than this
    std::chrono::milliseconds interval{200};  // between redraws
  };

  // Shows the percentage of `progress` on `to` when it is a terminal (or when `always`), from
  // its own thread, which holds back every signal: they are left to the run's own threads.
  progress_meter(std::FILE* to, const pass_progress& progress, timing when, bool always = false);
  progress_meter(std::FILE* to, const pass_progress& progress)
      : progress_meter(to, progress, timing{}) {}
  ~progress_meter() { stop(); }
  progress_meter(const progress_meter&) = delete;
  progress_meter& operator=(const progress_meter&) = delete;

  // Ends the display and erases what it showed. Nothing is written after it returns.
  void stop();

 private:
  void show();

  std::FILE* to_;
  const pass_progress& progress_;
  timing when_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool shown_ = false;  // a percentage is on the screen
  std::thread thread_;
};

}  // namespace tagsift
