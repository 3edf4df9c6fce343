// The memory of the label pass: zeroed memory straight from the kernel, arrays over it, and the
// one seam through which the pass gets it, so tests can make any allocation fail.
// Tested by buffers_test.cpp and by the allocation fault loop of driver_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tagsift {

// How memory will be used, which decides how the kernel is asked for it.
enum class memory_use {
  // Read and written in order, or only in part: small pages, each taken when first touched.
  in_order,
  // Reached at random, in huge pages where it is large enough to gain from them: taken when
  // first touched, so a large array whose bits are mostly clear costs little.
  at_random,
  // Reached at random and nearly all of it written, such as a hash table: in huge pages, and
  // every page taken at once, which spares a fault for the first read and another for the first
  // write of each page.
  filled,
};

// Zeroed anonymous memory straight from the kernel.
class zeroed_memory {
 public:
  zeroed_memory() = default;
  // Maps `bytes`; empty when the kernel refuses.
  explicit zeroed_memory(std::size_t bytes, memory_use use = memory_use::in_order);
  ~zeroed_memory();
  zeroed_memory(zeroed_memory&& other) noexcept
      : map_(std::exchange(other.map_, nullptr)),
        span_(std::exchange(other.span_, 0)),
        data_(std::exchange(other.data_, nullptr)) {}
  zeroed_memory& operator=(zeroed_memory&& other) noexcept {
    std::swap(map_, other.map_);
    std::swap(span_, other.span_);
    std::swap(data_, other.data_);
    return *this;
  }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void* map_ = nullptr;
  std::size_t span_ = 0;
  void* data_ = nullptr;
};

// Touches share `part` of `parts` of the `bytes` at data, a page at a time, so that threads take
// the pages of fresh memory side by side: one thread taking them all pays about a second a GB.
// The bytes must be zero, and stay so; no other thread may write them meanwhile.
void touch_share(void* data, std::size_t bytes, std::size_t part, std::size_t parts);

// Where the pass gets its memory. Safe for concurrent use.
class memory_source {
 public:
  virtual ~memory_source() = default;
  // Zeroed memory of `bytes`, or empty memory when it cannot be had.
  virtual zeroed_memory get(std::size_t bytes, memory_use use = memory_use::in_order) = 0;
};

// The kernel's memory.
memory_source& system_memory();

// A fixed number of elements of T in zeroed memory; empty when it cannot be had.
template <typename T>
class mem_array {
 public:
  mem_array() = default;
  mem_array(memory_source& source, std::size_t count) : memory_(source.get(count * sizeof(T))) {}
  T* get() const { return memory_.as<T>(); }
  T& operator[](std::size_t i) const { return get()[i]; }
  explicit operator bool() const { return static_cast<bool>(memory_); }

 private:
  zeroed_memory memory_;
};

}  // namespace tagsift
