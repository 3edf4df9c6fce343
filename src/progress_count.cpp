// The count of a pass's work.
#include "progress_count.h"

#include <algorithm>

namespace tagsift {

progress_reading pass_progress::reading() const {
  std::lock_guard<std::mutex> lock(changing_);
  return {done_.load(std::memory_order_relaxed), total_};
}

void pass_progress::start_reading() {
  attempt_start_ = reading();
  counted_rounds_ = 0;
}

void pass_progress::rounds_now(std::uint64_t rounds_done, std::uint64_t rounds,
                               std::uint64_t round_bytes) {
  if (rounds > counted_rounds_ && rounds_done == 0) {
    std::lock_guard<std::mutex> lock(changing_);
    total_ += (rounds - counted_rounds_) * round_bytes;
  } else if (rounds > counted_rounds_) {
    add_keeping_share((rounds - counted_rounds_) * round_bytes);
  } else {
    drop((counted_rounds_ - rounds) * round_bytes);
  }
  counted_rounds_ = rounds;
}

void pass_progress::abandon_reading() {
  const progress_reading now = reading();
  const std::uint64_t counted = now.total - attempt_start_.total;
  const std::uint64_t did = now.done - attempt_start_.done;
  drop(counted - std::min(counted, did));
}

void pass_progress::add_keeping_share(std::uint64_t more) {
  std::lock_guard<std::mutex> lock(changing_);
  const std::uint64_t done = std::min(done_.load(std::memory_order_relaxed), total_);
  // (done + extra) / (total + more + extra) is at least done / total once extra is done * more
  // / (total - done), rounded up; with all done so far, the new work is shown as done. A reader
  // sees both counts changed or neither: the lock.
  std::uint64_t extra = 0, grown = more;
  if (done != 0 && done == total_) {
    extra = more;
  } else if (done != 0) {
    extra = static_cast<std::uint64_t>(static_cast<long double>(done) * more / (total_ - done)) + 1;
    grown = more + extra;
  }
  total_ += grown;
  done_.fetch_add(extra, std::memory_order_relaxed);
}

void pass_progress::drop(std::uint64_t less) {
  std::lock_guard<std::mutex> lock(changing_);
  const std::uint64_t done = std::min(done_.load(std::memory_order_relaxed), total_);
  total_ -= std::min(less, total_ - done);
}

}  // namespace tagsift
