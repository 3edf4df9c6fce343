// The worker pool: one mutex and two condition variables per phase, tasks handed out by an
// atomic counter so that the threads balance uneven tasks among themselves.
#include "worker_pool.h"

#include <algorithm>
#include <climits>
#include <new>

namespace tagsift::internal {
namespace {

// The stack of each thread the pool starts. Its tasks take a few KiB of stack at most, a few
// times that under the sanitizers, whose frames are larger; 1 MiB leaves a wide margin. The
// default (RLIMIT_STACK, often 8 MiB) would reserve address space that is never used, which
// under an address space limit is memory the run's buffers can no longer have.
constexpr std::size_t worker_stack_bytes = std::size_t{1} << 20;

}  // namespace

worker_pool::worker_pool(unsigned threads) {
  if (threads <= 1) return;
  try {
    starts_.reserve(threads - 1);
    threads_.reserve(threads - 1);
  } catch (const std::bad_alloc&) {
    return;  // the caller's thread alone
  }
  pthread_attr_t attr;
  const bool sized = pthread_attr_init(&attr) == 0;
  if (sized) {
    pthread_attr_setstacksize(&attr, std::max<std::size_t>(worker_stack_bytes, PTHREAD_STACK_MIN));
  }
  for (unsigned w = 1; w < threads; ++w) {
    starts_.push_back({this, w});
    pthread_t thread;
    // No thread, or no memory for its stack: run with the threads there are.
    if (pthread_create(&thread, sized ? &attr : nullptr, &thread_main, &starts_.back()) != 0) {
      break;
    }
    threads_.push_back(thread);
  }
  if (sized) pthread_attr_destroy(&attr);
}

void* worker_pool::thread_main(void* start) {
  const worker_start& s = *static_cast<const worker_start*>(start);
  s.pool->serve(s.worker);
  return nullptr;
}

worker_pool::~worker_pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (pthread_t t : threads_) pthread_join(t, nullptr);
}

void worker_pool::run(std::size_t count, const task_fn& task) {
  if (threads_.empty()) {  // no thread to wake or wait for
    for (std::size_t i = 0; i < count; ++i) task(i, 0);
    return;
  }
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
