// The first failure among the threads of a phase: every thread reports its status here, and the
// others, which look at it between blocks, stop. Beside the worker pool, which knows nothing of
// it. Tested through the threaded pass's fault loops (driver_test.cpp).
#pragma once

#include <atomic>

#include "file_io.h"

namespace tagsift::internal {

class first_failure {
 public:
  // Keeps st when it is the first failure reported; 0 reports nothing.
  void set(io_status st) {
    io_status none = 0;
    if (st != 0) status_.compare_exchange_strong(none, st, std::memory_order_relaxed);
  }
  // The first failure, or 0 when none has been reported.
  io_status get() const { return status_.load(std::memory_order_relaxed); }

 private:
  std::atomic<io_status> status_{0};
};

}  // namespace tagsift::internal
