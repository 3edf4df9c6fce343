// Zeroed memory from anonymous mappings.
#include "buffers.h"

#include <sys/mman.h>

namespace tagsift {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

class kernel_memory : public memory_source {
 public:
  zeroed_memory get(std::size_t bytes) override { return zeroed_memory(bytes); }
};

}  // namespace

zeroed_memory::zeroed_memory(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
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

zeroed_memory::~zeroed_memory() {
  if (map_) munmap(map_, span_);
}

memory_source& system_memory() {
  static kernel_memory kernel;
  return kernel;
}

}  // namespace tagsift
