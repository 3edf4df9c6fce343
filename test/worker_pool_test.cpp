// Tests of the worker pool: every task runs once, on a thread the pool names, phase after phase.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace tagsift::internal {
namespace {

TEST(worker_pool, runs_every_task_once_in_every_phase) {
  for (unsigned threads : {1u, 2u, 7u}) {
    worker_pool pool(threads);
    EXPECT_GE(pool.size(), 1u);
    EXPECT_LE(pool.size(), threads);
    for (std::size_t count : {0u, 1u, 3u, 1000u}) {
      std::vector<std::atomic<int>> runs(count);
      std::atomic<bool> bad_worker{false};
      pool.run(count, [&](std::size_t task, unsigned worker) {
        runs[task].fetch_add(1);
        if (worker >= pool.size()) bad_worker = true;
      });
      for (std::size_t k = 0; k < count; ++k) {
        EXPECT_EQ(runs[k].load(), 1) << threads << " threads, " << count << " tasks, task " << k;
      }
      EXPECT_FALSE(bad_worker);
    }
  }
}

TEST(worker_pool, a_phase_ends_only_when_its_tasks_have) {
  worker_pool pool(4);
  std::atomic<int> done{0};
  for (int phase = 0; phase < 50; ++phase) {
    pool.run(8, [&](std::size_t, unsigned) { done.fetch_add(1); });
    EXPECT_EQ(done.load(), 8 * (phase + 1));
  }
}

}  // namespace
}  // namespace tagsift::internal
