// The progress meter: a percentage of four characters, redrawn over itself with backspaces.
#include "progress_meter.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

namespace tagsift {
namespace {

constexpr char back[] = "\b\b\b\b";  // one per character of a percentage

}  // namespace

int drawn_share::next(progress_reading now) {
  const int share =
      now.total == 0
          ? 0
          : static_cast<int>(std::min(now.done, now.total) * std::uint64_t{100} / now.total);
  if (share <= last_) return -1;
  last_ = share;
  return std::min(share, 99);
}

progress_meter::progress_meter(std::FILE* to, const pass_progress& progress, timing when,
                               bool always)
    : to_(to), progress_(progress), when_(when) {
  const int fd = fileno(to);
  if (!always && (fd < 0 || !isatty(fd))) return;
  // The thread starts with every signal held, so that none is ever delivered to it.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    thread_ = std::thread([this] { show(); });
  } catch (const std::exception&) {
    // No thread or no memory for one: the run goes on without a meter.
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void progress_meter::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void progress_meter::show() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_for(lock, when_.delay, [this] { return stopping_; })) return;
  drawn_share share;
  for (;;) {
    const int percent = share.next(progress_.reading());
    if (percent >= 0) {
      std::fprintf(to_, "%s%3d%%", shown_ ? back : "", percent);
      std::fflush(to_);
      shown_ = true;
    }
    if (wake_.wait_for(lock, when_.interval, [this] { return stopping_; })) break;
  }
  std::fprintf(to_, "%s    %s", back, back);
  std::fflush(to_);
}

}  // namespace tagsift
