// A fixed set of threads that run the tasks of one phase at a time, the calling thread among
// them; with one thread, the caller runs every task itself. Tested by
// worker_pool_test.cpp and through the threaded label pass.
//
// Three places of a run start threads. The reading's threaded stage (threaded_stage.cpp) and
// the writing (writing_phase.cpp) each hold a pool of their own, one after the other, never both
// at once; the progress meter (progress_meter.h) runs its own thread beside them for the whole
// pass. The tasks of a phase share the file, through positioned reads and writes (a write only
// into the lines of its own part); the plan, whose bits the reading's tasks set with set_shared,
// or with plain writes into bits no other task of the phase writes (label_plan.h), and the writing
// only reads; the reading's waiting lists and union, a task to a slot or a
// partition; the phase's first_failure; and pass_progress, to whose done count they add. The
// meter only reads pass_progress, under its lock, and writes to standard error, which the run
// leaves to it until it is stopped.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tagsift::internal {

class worker_pool {
 public:
  // What a phase runs: task number, and the number of the thread running it (0 is the caller's),
  // below size(). Tasks of one phase may run in any order and at once. A task must not throw
  // (nor allocate with a throwing new): its failure is a value it leaves for the caller.
  using task_fn = std::function<void(std::size_t task, unsigned worker)>;

  // Up to `threads` threads in all, the caller's included; fewer when the system cannot start
  // more (or has no memory for their stacks). The new threads inherit the caller's signal mask.
  explicit worker_pool(unsigned threads);
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

  // Runs task(i, worker) for every i in [0, count) and returns when all have ended.
  void run(std::size_t count, const task_fn& task);

 private:
  struct worker_start {
    worker_pool* pool;
    unsigned worker;
  };
  static void* thread_main(void* start);
  void serve(unsigned worker);
  void take_tasks(unsigned worker);

  std::vector<worker_start> starts_;  // one a thread, for its first call
  std::vector<pthread_t> threads_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  std::uint64_t generation_ = 0;  // phases started
  bool stopping_ = false;
  const task_fn* task_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  unsigned busy_ = 0;  // threads still in the current phase
};

}  // namespace tagsift::internal
