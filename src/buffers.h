// The memory of the label pass: zeroed memory straight from the kernel, arrays over it, and the
// one seam through which the pass gets it, so tests can make any allocation fail.
// Tested by buffers_test.cpp and by the allocation fault loop of driver_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tagsift {

// Zeroed anonymous memory, in huge pages when it is large enough to gain from them: the pass
// reaches its table, its filter counts and its line bits at random. Pages are taken from the
// kernel only when first touched.
class zeroed_memory {
 public:
  zeroed_memory() = default;
  // Maps `bytes`; empty when the kernel refuses.
  explicit zeroed_memory(std::size_t bytes);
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

// Where the pass gets its memory. Safe for concurrent use.
class memory_source {
 public:
  virtual ~memory_source() = default;
  // Zeroed memory of `bytes`, or empty memory when it cannot be had.
  virtual zeroed_memory get(std::size_t bytes) = 0;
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
