// Stand-ins for files, disks and memory in the tests: in-memory files, wrappers that fail, record
// or hook chosen calls, and memory that fails or counts. A fault test takes what it needs here;
// folders, mounts and files on disk are in test_files.h.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "buffers.h"
#include "file_io.h"
#include "label_pass.h"
#include "progress_meter.h"

namespace tagsift::testing {

// Files in memory.

// A file held in a string. Its stamp is the length and the count of writes made through write_at.
class memory_file : public file_io {
 public:
  explicit memory_file(std::string data) : data(std::move(data)) {}
  io_status size(std::uint64_t* length) override;
  io_status stamp(file_stamp* now) override;
  io_status read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) override;
  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override;
  // A file in memory has no holes, and all the room it needs.
  io_status holes(std::vector<byte_range>* found) override {
    found->clear();
    return 0;
  }
  io_status reserve(std::uint64_t, std::uint64_t) override { return 0; }
  io_status close() override { return 0; }

  std::string data;

 private:
  // Threads of one pass read and write at once, as they may on a real file; a copy of the file
  // gets a lock of its own.
  struct lock_of_copy {
    lock_of_copy() = default;
    lock_of_copy(const lock_of_copy&) {}
    lock_of_copy& operator=(const lock_of_copy&) { return *this; }
    std::mutex mutex;
  };
  lock_of_copy lock_;
  std::int64_t writes_ = 0;
};

// A byte range [first, second) of a file.
using recorded_span = std::pair<std::uint64_t, std::uint64_t>;

// An in-memory file that records the span of every write, from any thread.
struct recording_file : memory_file {
  using memory_file::memory_file;
  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override;
  std::mutex spans_lock;  // writers of several threads record at once
  std::vector<recorded_span> spans;
};

// An in-memory file with holes where it is told, which records what is reserved and written; its
// look for holes fails with holes_error when that is not 0.
struct sparse_memory_file : recording_file {
  sparse_memory_file(std::string data, std::vector<byte_range> holes)
      : recording_file(std::move(data)), hole_ranges(std::move(holes)) {}
  io_status read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) override;
  io_status holes(std::vector<byte_range>* found) override;
  io_status reserve(std::uint64_t offset, std::uint64_t len) override;
  std::vector<byte_range> hole_ranges;
  io_status holes_error = 0;
  std::vector<recorded_span> reserved;
  std::atomic<std::uint64_t> hole_bytes_read{0};  // bytes read that lie in the holes
  std::atomic<std::uint64_t> data_bytes_read{0};  // bytes read that lie outside them
};

// An in-memory file whose first write fails and whose later ones are slow, so that a writer that
// went on after the failure would make many more; counts the writes begun after the failure.
struct failing_then_slow_file : memory_file {
  using memory_file::memory_file;
  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override;
  std::atomic<int> writes{0};
  std::atomic<bool> failed{false};
  std::atomic<int> after_failure{0};
};

// An in-memory file that reports a length 10 bytes beyond what it holds, as a file that shrank
// after its length was taken.
struct shrinking_file : memory_file {
  using memory_file::memory_file;
  io_status size(std::uint64_t* length) override;
};

// Wrappers of another file.

// A count that threads may raise at once, copied as its value.
class shared_count {
 public:
  shared_count() = default;
  shared_count(const shared_count& other) : value_(other.value_.load()) {}
  shared_count& operator=(const shared_count& other) {
    value_ = other.value_.load();
    return *this;
  }
  std::uint64_t operator++() { return ++value_; }
  operator std::uint64_t() const { return value_.load(); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Which call of a faulty_file fails, and how many were made.
struct faults {
  std::uint64_t fail_read = 0;     // the read that fails, counted from 1; 0: none
  std::uint64_t fail_write = 0;    // the write that fails, counted from 1; 0: none
  std::uint64_t fail_reserve = 0;  // the reserve that fails, counted from 1; 0: none
  io_status fail_close = 0;        // 0: close succeeds
  io_status error = EIO;
  shared_count reads;
  shared_count writes;
  shared_count reserves;
};

// Passes every call to another file, except the chosen ones, which fail and change nothing.
class faulty_file : public file_io {
 public:
  faulty_file(file_io& inner, faults& plan) : inner_(inner), plan_(plan) {}
  io_status size(std::uint64_t* length) override { return inner_.size(length); }
  io_status stamp(file_stamp* now) override { return inner_.stamp(now); }
  io_status read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) override;
  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override;
  io_status holes(std::vector<byte_range>* found) override { return inner_.holes(found); }
  io_status reserve(std::uint64_t offset, std::uint64_t len) override;
  io_status close() override;

 private:
  file_io& inner_;
  faults& plan_;
};

// When a hooked_file calls its hook: once, right after the read numbered after_read, or right
// after the write numbered after_write (both counted from 1; 0: never).
struct hook_plan {
  std::uint64_t after_read = 0;
  std::uint64_t after_write = 0;
  std::function<void()> hook;
};

// Passes every call to another file, which it owns, and calls the plan's hook when it says.
class hooked_file : public file_io {
 public:
  hooked_file(std::unique_ptr<file_io> inner, const hook_plan& plan)
      : inner_(std::move(inner)), plan_(plan) {}
  io_status size(std::uint64_t* length) override { return inner_->size(length); }
  io_status stamp(file_stamp* now) override { return inner_->stamp(now); }
  io_status read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) override;
  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override;
  io_status holes(std::vector<byte_range>* found) override { return inner_->holes(found); }
  io_status reserve(std::uint64_t offset, std::uint64_t len) override {
    return inner_->reserve(offset, len);
  }
  io_status close() override { return inner_->close(); }

 private:
  std::unique_ptr<file_io> inner_;
  const hook_plan& plan_;
  std::uint64_t reads_ = 0, writes_ = 0;
};

// Passes every call to a file, and at each read and write reads the progress as the meter does:
// the share done must be at least the share seen before. Threads may call it at once.
class sampling_file : public file_io {
 public:
  sampling_file(file_io& inner, const pass_progress& progress)
      : inner_(inner), progress_(progress) {}
  io_status size(std::uint64_t* length) override { return inner_.size(length); }
  io_status stamp(file_stamp* now) override { return inner_.stamp(now); }
  io_status read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) override {
    sample(offset);
    return inner_.read_at(offset, buf, len, got);
  }
  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override {
    sample();
    return inner_.write_at(offset, buf, len);
  }
  io_status holes(std::vector<byte_range>* found) override { return inner_.holes(found); }
  io_status reserve(std::uint64_t offset, std::uint64_t len) override {
    return inner_.reserve(offset, len);
  }
  io_status close() override { return inner_.close(); }

  std::uint64_t samples = 0;
  std::uint64_t backwards = 0;  // samples whose share was below the one before
  std::uint64_t over = 0;       // samples with more done than in all
  // Samples below the one before once the file is read from its start a second time: after the
  // first round of the threaded stage, when its rounds are counted from the rounds done.
  std::uint64_t backwards_later = 0;
  // The percentage a meter fed these samples has drawn, at each first read from the start of the
  // file: one a round of the threaded stage, then one of the writing.
  std::vector<int> drawn_at_start;

 private:
  // A read at `offset`; writes count as reads past the start.
  void sample(std::uint64_t offset = 1);

  file_io& inner_;
  const pass_progress& progress_;
  std::mutex mutex_;
  std::uint64_t last_done_ = 0, last_total_ = 1;
  drawn_share share_;
  int drawn_ = -1;
};

// Disks.

// A disk of in-memory files, named by path, whose calls fail as `plan` says; opening a name it
// does not hold fails with ENOENT.
class fault_disk : public disk_interface {
 public:
  std::unique_ptr<file_io> open(const std::string& path, io_status* status) override;
  std::map<std::string, memory_file> files;
  faults plan;
};

// Opens files through another disk and hands them out hooked as `plan` says.
class hooked_disk : public disk_interface {
 public:
  hooked_disk(disk_interface& inner, const hook_plan& plan) : inner_(inner), plan_(plan) {}
  std::unique_ptr<file_io> open(const std::string& path, io_status* status) override;

 private:
  disk_interface& inner_;
  const hook_plan& plan_;
};

// Memory.

// Memory from the kernel, except that the allocation numbered fail_at (counted from 1; 0: none)
// fails, and with fail_later every one after it too. Counts atomically, since the pass may ask
// from several threads.
class failing_memory : public memory_source {
 public:
  explicit failing_memory(std::uint64_t fail_at, bool fail_later = false)
      : fail_at_(fail_at), fail_later_(fail_later) {}
  zeroed_memory get(std::size_t bytes, memory_use use) override;
  std::uint64_t calls() const { return calls_.load(); }

 private:
  const std::uint64_t fail_at_;
  const bool fail_later_;
  std::atomic<std::uint64_t> calls_{0};
};

// Memory from the kernel that counts the bytes asked for, the bytes given out that are still
// held, and the most held at once. Safe on many threads.
class counting_memory : public memory_source {
 public:
  zeroed_memory get(std::size_t bytes, memory_use use) override;
  void given_back(std::size_t bytes, memory_use use) override;
  std::uint64_t asked() const { return asked_.load(); }
  std::uint64_t held() const { return held_.load(); }
  std::uint64_t peak() const { return peak_.load(); }

 private:
  std::atomic<std::uint64_t> asked_{0};
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> peak_{0};
};

}  // namespace tagsift::testing
