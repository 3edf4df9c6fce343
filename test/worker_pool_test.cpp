// Tests of the worker pool: every task runs once, on a thread the pool names, phase after phase.
#include "worker_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "child_process.h"
#include "test_files.h"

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

// The bytes of address space this process has mapped, or 0 when that cannot be read.
std::uint64_t address_space_in_use() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(f, "%llu", &pages) == 1;
  std::fclose(f);
  return read ? pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// A thread's stack takes address space: with 32 MiB to spare, all eight threads start, where
// stacks of the usual 8 MiB would leave room for three or four.
TEST(worker_pool, threads_start_in_little_address_space) {
  if (testing::under_sanitizers)
    GTEST_SKIP() << "the sanitizers reserve more address space than this";
  constexpr unsigned threads = 8;
  const testing::child_end end = testing::run_in_child([] {
    const std::uint64_t in_use = address_space_in_use();
    struct rlimit limit;
    if (in_use == 0 || getrlimit(RLIMIT_AS, &limit) != 0) return 2;
    limit.rlim_cur = in_use + (std::uint64_t{32} << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    worker_pool pool(threads);
    std::atomic<unsigned> ran{0};
    pool.run(threads, [&](std::size_t, unsigned) { ran.fetch_add(1); });
    return pool.size() == threads && ran == threads ? 0 : 1;
  });
  if (end.exited_with(2)) GTEST_SKIP() << "the address space limit cannot be set here";
  EXPECT_TRUE(end.exited_with(0)) << end.describe() << "; 1: fewer than " << threads
                                  << " threads started";
}

}  // namespace
}  // namespace tagsift::internal
