// The worker pool: one mutex and two condition variables per phase, tasks handed out by an
// atomic counter so that the threads balance uneven tasks among themselves.
#include "worker_pool.h"

#include <exception>

namespace tagsift::internal {

worker_pool::worker_pool(unsigned threads) {
  for (unsigned w = 1; w < threads; ++w) {
    try {
      threads_.emplace_back([this, w] { serve(w); });
    } catch (const std::exception&) {
      break;  // no thread or no memory for one: run with the threads there are
    }
  }
}

worker_pool::~worker_pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void worker_pool::run(std::size_t count, const task_fn& task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    busy_ = static_cast<unsigned>(threads_.size());
    ++generation_;
  }
  start_.notify_all();
  take_tasks(0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return busy_ == 0; });
  task_ = nullptr;
}

void worker_pool::take_tasks(unsigned worker) {
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) return;
    (*task_)(i, worker);
  }
}

void worker_pool::serve(unsigned worker) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    take_tasks(worker);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }
}

}  // namespace tagsift::internal
