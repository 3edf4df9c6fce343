// The count of a pass's work, for a caller that shows how far the pass has got: the one place
// that counts it. The phases report to it what they will do and what they did; it keeps, whatever
// they report, the work done within the whole, the share shown as done from going back (but where
// a first count proves too small), and a pass that completes at the whole, however many attempts
// its reading took. Tested alone by progress_count_test.cpp, and through the pass by
// pass_progress_test.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tagsift {

// The two counts of progress at one moment.
struct progress_reading {
  std::uint64_t done = 0;   // bytes of work done
  std::uint64_t total = 0;  // bytes of work of the whole pass, as far as it is known
};

// Work is counted in bytes: a walk or a screen of a window, the writing of a byte. The reading may
// take several attempts, each on fewer threads or in another way than the one before, of which
// only the last completes; the threaded stage takes rounds, whose number is known as they come.
//
// Who calls what: done() from any thread, at any time; reading() from any thread (the meter's);
// every other call from the thread that runs the pass, between its phases, never while another
// thread may call done(). The counts change under a lock that reading() holds too, so that it
// never sees the total of one moment with the work done of another.
class pass_progress {
 public:
  pass_progress() = default;
  pass_progress(const pass_progress&) = delete;
  pass_progress& operator=(const pass_progress&) = delete;

  // The two counts now. Any thread.
  progress_reading reading() const;

  // The writing's share of the work, `bytes`, counted before the reading starts, without lowering
  // the share shown as done.
  void count_writing(std::uint64_t bytes) { add_keeping_share(bytes); }

  // An attempt at the reading starts: what it counts from here is its own, and it has counted no
  // rounds yet.
  void start_reading();

  // The attempt will walk `bytes` windows, counted without lowering the share shown as done.
  void plan_reading(std::uint64_t bytes) { add_keeping_share(bytes); }

  // The attempt's rounds, each of `round_bytes` of work, are now thought to be `rounds`, of which
  // `rounds_done` are over. While no round is over the count is a first one that only grows as the
  // first round learns its width, and its share so far is that of too small a count: what it adds
  // lowers the share shown, and a meter holds the share it drew until the work done passes it.
  // After that, a count that grows keeps the share shown, and one that shrinks takes the rounds it
  // no longer needs out of the work not yet done.
  void rounds_now(std::uint64_t rounds_done, std::uint64_t rounds, std::uint64_t round_bytes);

  // The attempt since start_reading failed, or stopped without its result: the work it counted and
  // did not do leaves the whole, so that the attempt after it, counting its own, ends the pass at
  // the whole. What it did stays done. The share shown only grows.
  void abandon_reading();

  // `bytes` of work done. Any thread, at any time.
  void done(std::uint64_t bytes) { done_.fetch_add(bytes, std::memory_order_relaxed); }

 private:
  // Adds `more` to the whole, and to the work done in proportion, so that the share done stays.
  void add_keeping_share(std::uint64_t more);
  // Takes `less` out of the work not yet done.
  void drop(std::uint64_t less);

  std::atomic<std::uint64_t> done_{0};
  // Read and written under changing_ only, written by the pass's thread.
  std::uint64_t total_ = 0;
  mutable std::mutex changing_;
  // The pass's thread's own, between phases: the counts when the attempt under way started, and
  // the rounds it has counted.
  progress_reading attempt_start_;
  std::uint64_t counted_rounds_ = 0;
};

}  // namespace tagsift
