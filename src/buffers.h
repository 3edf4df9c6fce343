// The memory of the label pass: zeroed memory straight from the kernel, arrays over it, and the
// one seam through which the pass gets it, so tests can make any allocation fail.
// Tested by buffers_test.cpp and by the allocation fault loop of driver_test.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace tagsift {

// Sizes of files, tables and buffers are counted in size_t as well as in 64-bit offsets.
static_assert(sizeof(std::size_t) == 8, "sizes must be 64-bit on every build");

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
  // For memory most of which is never written (one bit a line, set for few): in small pages
  // only, so that only the pages written are ever taken, and a bound on what is taken does not
  // count it.
  sparse,
};

class memory_source;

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
        data_(std::exchange(other.data_, nullptr)),
        owner_(std::exchange(other.owner_, nullptr)),
        counted_(std::exchange(other.counted_, 0)),
        use_(other.use_) {}
  zeroed_memory& operator=(zeroed_memory&& other) noexcept {
    std::swap(map_, other.map_);
    std::swap(span_, other.span_);
    std::swap(data_, other.data_);
    std::swap(owner_, other.owner_);
    std::swap(counted_, other.counted_);
    std::swap(use_, other.use_);
    return *this;
  }
  // Marks the memory as `owner`'s, asked for as `bytes` for `use`: owner->given_back(bytes, use)
  // is called once it is unmapped. For a source that counts what is held of what it gave out;
  // it must outlive the memory.
  void give_back_to(memory_source* owner, std::size_t bytes, memory_use use) {
    owner_ = owner;
    counted_ = bytes;
    use_ = use;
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
  memory_source* owner_ = nullptr;
  std::size_t counted_ = 0;
  memory_use use_ = memory_use::in_order;
};

// Touches share `part` of `parts` of the `bytes` at data, a page at a time, so that threads take
// the pages of fresh memory side by side: one thread taking them all pays about a second a GB.
// The bytes must be zero, and stay so; no other thread may write them meanwhile.
void touch_share(void* data, std::size_t bytes, std::size_t part, std::size_t parts);

// Gives the whole pages within the `bytes` at data, of zeroed memory that is no longer needed,
// back to the kernel before the memory is unmapped: they read as zeros again and are taken again
// only when written. The memory stays mapped, and its source counts it held until it is.
void give_back_pages(void* data, std::size_t bytes);

// Where the pass gets its memory. Safe for concurrent use.
class memory_source {
 public:
  virtual ~memory_source() = default;
  // Zeroed memory of `bytes`, or empty memory when it cannot be had.
  virtual zeroed_memory get(std::size_t bytes, memory_use use = memory_use::in_order) = 0;
  // Memory that this source marked as its own (zeroed_memory::give_back_to) is unmapped. A
  // source that passes on another's memory and marks it again hands this on to the other, so a
  // source that overrides it must mark everything it gives out.
  virtual void given_back(std::size_t /*bytes*/, memory_use /*use*/) {}
};

// The kernel's memory.
memory_source& system_memory();

// Memory from another source, refused (empty) where it would take what this source holds at once
// past `bound` bytes. Memory is counted while it is held, but for sparse memory, of which only
// the few pages written are ever taken. A bound that the kernel does not enforce by failing
// allocations (a cgroup's memory limit, which ends a process that passes it) is met this way by a
// failure that can be reported.
class bounded_memory : public memory_source {
 public:
  bounded_memory(memory_source& inner, std::uint64_t bound) : inner_(inner), bound_(bound) {}
  zeroed_memory get(std::size_t bytes, memory_use use) override;
  void given_back(std::size_t bytes, memory_use use) override;
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  memory_source& inner_;
  const std::uint64_t bound_;
  std::atomic<std::uint64_t> held_{0};
};

// A fixed number of elements of T in zeroed memory; empty when it cannot be had, as when their
// bytes would pass what a size_t counts.
template <typename T>
class mem_array {
 public:
  mem_array() = default;
  mem_array(memory_source& source, std::size_t count)
      : memory_(count > std::numeric_limits<std::size_t>::max() / sizeof(T)
                    ? zeroed_memory()
                    : source.get(count * sizeof(T))) {}
  T* get() const { return memory_.as<T>(); }
  T& operator[](std::size_t i) const { return get()[i]; }
  explicit operator bool() const { return static_cast<bool>(memory_); }

 private:
  zeroed_memory memory_;
};

}  // namespace tagsift
