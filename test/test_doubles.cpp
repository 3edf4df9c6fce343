// The stand-ins of the tests.
#include "test_doubles.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace tagsift::testing {

// Holds the product of two 64-bit counts without overflow, for the comparison of shares in
// sampling_file::sample.
__extension__ using wide = unsigned __int128;

io_status memory_file::size(std::uint64_t* length) {
  std::lock_guard<std::mutex> hold(lock_.mutex);
  *length = data.size();
  return 0;
}

io_status memory_file::stamp(file_stamp* now) {
  // One lock covers both the length and the count, so they belong to the same moment. The count
  // makes the stamp differ even after a write that leaves the length alone.
  std::lock_guard<std::mutex> hold(lock_.mutex);
  *now = {data.size(), writes_, 0, writes_, 0};
  return 0;
}

io_status memory_file::read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) {
  std::lock_guard<std::mutex> hold(lock_.mutex);
  // The test against the size keeps the subtraction from wrapping: a read at or past the end
  // succeeds with 0 bytes. Of 10 bytes held, a read of 8 at offset 6 gets 4.
  std::size_t n = offset < data.size() ? std::min<std::size_t>(len, data.size() - offset) : 0;
  if (n != 0) std::memcpy(buf, data.data() + offset, n);
  *got = n;
  return 0;
}

io_status memory_file::write_at(std::uint64_t offset, const void* buf, std::size_t len) {
  std::lock_guard<std::mutex> hold(lock_.mutex);
  // A write past the end fills the gap with zeros: with 10 bytes held, 4 written at offset 12 make
  // 16, bytes 10 and 11 zero.
  if (data.size() < offset + len) data.resize(offset + len, '\0');
  std::memcpy(data.data() + offset, buf, len);
  ++writes_;
  return 0;
}

io_status faulty_file::read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) {
  // The count is raised first, so calls are numbered from 1 and a fail_read of 0 matches none. It
  // lives in the plan, so files that share a plan share the numbering.
  if (++plan_.reads == plan_.fail_read) return plan_.error;
  return inner_.read_at(offset, buf, len, got);
}

io_status faulty_file::write_at(std::uint64_t offset, const void* buf, std::size_t len) {
  if (++plan_.writes == plan_.fail_write) return plan_.error;
  return inner_.write_at(offset, buf, len);
}

io_status faulty_file::reserve(std::uint64_t offset, std::uint64_t len) {
  if (++plan_.reserves == plan_.fail_reserve) return plan_.error;
  return inner_.reserve(offset, len);
}

io_status faulty_file::close() {
  // The inner file is closed even when a failure is to be reported.
  io_status st = inner_.close();
  return plan_.fail_close ? plan_.fail_close : st;
}

zeroed_memory failing_memory::get(std::size_t bytes, memory_use use) {
  // Each call keeps its own number, so both comparisons below see the same one whatever other
  // threads add.
  const std::uint64_t call = ++calls_;
  if (fail_at_ != 0 && (call == fail_at_ || (fail_later_ && call > fail_at_))) return {};
  return system_memory().get(bytes, use);
}

io_status recording_file::write_at(std::uint64_t offset, const void* buf, std::size_t len) {
  {
    // The lock is released before memory_file::write_at takes the file's own.
    const std::lock_guard<std::mutex> hold(spans_lock);
    spans.emplace_back(offset, offset + len);
  }
  return memory_file::write_at(offset, buf, len);
}

io_status sparse_memory_file::read_at(std::uint64_t offset, void* buf, std::size_t len,
                                      std::size_t* got) {
  std::uint64_t in_holes = 0;
  for (const byte_range& hole : hole_ranges) {
    // The overlap of the read with the hole: a read of [10, 30) and a hole of [20, 40) share 10
    // bytes. Holes that overlapped each other would be counted twice.
    const std::uint64_t from = std::max(offset, hole.begin), to = std::min(offset + len, hole.end);
    if (from < to) in_holes += to - from;
  }
  hole_bytes_read += in_holes;
  const io_status st = recording_file::read_at(offset, buf, len, got);
  // in_holes is measured on the range asked for, which can exceed what a short read got; the
  // minimum keeps the difference from wrapping.
  if (st == 0) data_bytes_read += *got - std::min<std::uint64_t>(*got, in_holes);
  return st;
}

io_status sparse_memory_file::holes(std::vector<byte_range>* found) {
  if (holes_error != 0) return holes_error;
  *found = hole_ranges;
  return 0;
}

io_status sparse_memory_file::reserve(std::uint64_t offset, std::uint64_t len) {
  reserved.emplace_back(offset, offset + len);
  return 0;
}

io_status failing_then_slow_file::write_at(std::uint64_t offset, const void* buf, std::size_t len) {
  // The old value is 0 for exactly one caller, even when several threads write at once.
  if (writes++ == 0) {
    failed = true;
    return EIO;
  }
  if (failed) ++after_failure;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return memory_file::write_at(offset, buf, len);
}

io_status shrinking_file::size(std::uint64_t* length) {
  *length = data.size() + 10;
  return 0;
}

io_status hooked_file::read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) {
  const io_status st = inner_->read_at(offset, buf, len, got);
  // The hook runs after the inner read, so what it changes is not in the buffer just filled.
  if (++reads_ == plan_.after_read) plan_.hook();
  return st;
}

io_status hooked_file::write_at(std::uint64_t offset, const void* buf, std::size_t len) {
  const io_status st = inner_->write_at(offset, buf, len);
  if (++writes_ == plan_.after_write) plan_.hook();
  return st;
}

void sampling_file::sample(std::uint64_t offset) {
  // Taken before the progress is read, so that samples are compared in the order they were read;
  // otherwise a late thread could bring an older reading and count as a step back.
  std::lock_guard<std::mutex> lock(mutex_);
  const progress_reading now = progress_.reading();
  const std::uint64_t total = now.total, done = now.done;
  ++samples;
  if (const int percent = share_.next(now); percent >= 0) drawn_ = percent;
  if (offset == 0) drawn_at_start.push_back(drawn_);
  over += done > total;
  // Compares done / total with the last share by cross products, without rounding: 30 of 100, then
  // 50 of 200, gives 5000 < 6000, a step back.
  if (wide{done} * last_total_ < wide{last_done_} * total) {
    ++backwards;
    backwards_later += drawn_at_start.size() >= 2;
  }
  last_done_ = done;
  last_total_ = total;
}

// The wrapper refers to the stored file and to the plan, so this disk must outlive it; what is
// written stays in the map for the next opening.
std::unique_ptr<file_io> fault_disk::open(const std::string& path, io_status* status) {
  auto it = files.find(path);
  if (it == files.end()) {
    *status = ENOENT;
    return nullptr;
  }
  *status = 0;
  return std::make_unique<faulty_file>(it->second, plan);
}

std::unique_ptr<file_io> hooked_disk::open(const std::string& path, io_status* status) {
  std::unique_ptr<file_io> file = inner_.open(path, status);
  if (!file) return file;
  return std::make_unique<hooked_file>(std::move(file), plan_);
}

zeroed_memory counting_memory::get(std::size_t bytes, memory_use use) {
  asked_ += bytes;
  zeroed_memory memory = system_memory().get(bytes, use);
  if (!memory) return memory;
  const std::uint64_t now = held_ += bytes;
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  for (std::uint64_t peak = peak_.load(); now > peak && !peak_.compare_exchange_weak(peak, now);) {
  }
  memory.give_back_to(this, bytes, use);
  return memory;
}

void counting_memory::given_back(std::size_t bytes, memory_use) { held_ -= bytes; }

}  // namespace tagsift::testing
