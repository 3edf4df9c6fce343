// Where the writing phase's forms go (writing_phase.cpp): the file, the record of the ranges
// that the reservation for a sparse file's holes looks at, or, for a dry run, nowhere. Tested
// through the writing (writing_phase_test.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "file_io.h"

namespace tagsift::internal {

// Where write_part's forms go: each run of changed bytes, once its block is made. The writing's
// threads put runs at once, never two that overlap.
class form_sink {
 public:
  virtual ~form_sink() = default;
  // Takes the len bytes that are to stand at offset. Returns 0 or the failure, which ends the
  // part.
  virtual io_status put(std::uint64_t offset, const unsigned char* bytes, std::size_t len) = 0;
};

// The real writing: each run written to the file.
class file_writer : public form_sink {
 public:
  explicit file_writer(file_io& file) : file_(file) {}
  io_status put(std::uint64_t offset, const unsigned char* bytes, std::size_t len) override {
    wrote_.store(true, std::memory_order_relaxed);  // a write that fails may still change bytes
    return file_.write_at(offset, bytes, len);
  }
  // Whether a write was made that may have changed the file.
  bool wrote() const { return wrote_.load(std::memory_order_relaxed); }

 private:
  file_io& file_;
  std::atomic<bool> wrote_{false};
};

// The ranges that would be written, in the order they come, for the hole reservation; one
// thread's.
class range_recorder : public form_sink {
 public:
  io_status put(std::uint64_t offset, const unsigned char*, std::size_t len) override {
    ranges.push_back({offset, offset + len});
    return 0;
  }
  std::vector<byte_range> ranges;
};

// The dry run's: nothing is kept, as write_part counts the lines itself.
class no_writes : public form_sink {
 public:
  io_status put(std::uint64_t, const unsigned char*, std::size_t) override { return 0; }
};

}  // namespace tagsift::internal
