// Zeroed memory straight from the kernel, in huge pages where it is large enough to gain from
// them: the label pass reaches its table, its filter counts and its line bits at random.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tagsift {

class zeroed_memory {
 public:
  zeroed_memory() = default;
  explicit zeroed_memory(std::size_t bytes) {
    const std::size_t span = bytes >= huge_page ? bytes + huge_page : bytes;
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    map_ = p;
    span_ = span;
    data_ = p;
    if (bytes >= huge_page) {
      const auto at = reinterpret_cast<std::uintptr_t>(p);
      data_ = reinterpret_cast<void*>((at + huge_page - 1) & ~(huge_page - 1));
#ifdef MADV_HUGEPAGE
      madvise(data_, bytes, MADV_HUGEPAGE);
#endif
    }
  }
  ~zeroed_memory() {
    if (map_) munmap(map_, span_);
  }
  zeroed_memory(zeroed_memory&& other) noexcept
      : map_(std::exchange(other.map_, nullptr)),
        span_(other.span_),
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
  static constexpr std::size_t huge_page = std::size_t{2} << 20;
  void* map_ = nullptr;
  std::size_t span_ = 0;
  void* data_ = nullptr;
};

}  // namespace tagsift
