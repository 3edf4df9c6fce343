// Zeroed memory from anonymous mappings.
#include "buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <limits>

namespace tagsift {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

class kernel_memory : public memory_source {
 public:
  zeroed_memory get(std::size_t bytes, memory_use use) override {
    return zeroed_memory(bytes, use);
  }
};

}  // namespace

zeroed_memory::zeroed_memory(std::size_t bytes, memory_use use) {
  if (bytes == 0) bytes = 1;
  // Sparse memory in small pages only: a huge page is taken whole at the first write in it, and
  // the kernel's background collapse may fill one in around a few written pages, so that what
  // is taken would follow neither the pages written nor any count.
  const bool huge =
      (use == memory_use::at_random || use == memory_use::filled) && bytes >= huge_page;
  // The span must not wrap round to a small mapping.
  if (huge && bytes > std::numeric_limits<std::size_t>::max() - huge_page) return;
  const std::size_t span = huge ? bytes + huge_page : bytes;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  map_ = p;
  span_ = span;
  data_ = p;
  if (huge) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    data_ = reinterpret_cast<void*>((at + huge_page - 1) & ~(huge_page - 1));
    // The slack on either side given back: past the bytes asked, the rest of the mapping would
    // let the last huge page be taken whole, up to 2 MiB that no count of the bytes sees.
    const std::size_t head =
        static_cast<std::size_t>(static_cast<char*>(data_) - static_cast<char*>(p));
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t kept = (bytes + page - 1) / page * page;
    if (head != 0) munmap(p, head);
    if (span - head > kept) munmap(static_cast<char*>(data_) + kept, span - head - kept);
    map_ = data_;
    span_ = kept;
#ifdef MADV_HUGEPAGE
    madvise(data_, bytes, MADV_HUGEPAGE);
#endif
  }
#ifdef MADV_NOHUGEPAGE
  if (use == memory_use::sparse) madvise(data_, bytes, MADV_NOHUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  // Where the kernel cannot, the pages are taken as they are touched, as for the other uses.
  if (use == memory_use::filled) madvise(data_, bytes, MADV_POPULATE_WRITE);
#endif
}

zeroed_memory::~zeroed_memory() {
  if (map_) munmap(map_, span_);
  if (owner_) owner_->given_back(counted_, use_);
}

zeroed_memory bounded_memory::get(std::size_t bytes, memory_use use) {
  if (use == memory_use::sparse) return inner_.get(bytes, use);
  // Counted before it is taken, so that what is held never passes the bound, whatever the
  // threads ask at once.
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > bound_ || held > bound_ - bytes) return {};
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  zeroed_memory memory = inner_.get(bytes, use);
  if (!memory) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return memory;
  }
  memory.give_back_to(this, bytes, use);
  return memory;
}

void bounded_memory::given_back(std::size_t bytes, memory_use use) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  inner_.given_back(bytes, use);
}

void touch_share(void* data, std::size_t bytes, std::size_t part, std::size_t parts) {
  constexpr std::size_t page = 4096;  // the least page: a huge one is taken whole at its first
  auto* const bytes_at = static_cast<volatile unsigned char*>(data);
  const std::size_t begin = (bytes / parts * part + page - 1) / page * page;
  const std::size_t end =
      part + 1 == parts ? bytes : (bytes / parts * (part + 1) + page - 1) / page * page;
  for (std::size_t at = begin; at < end; at += page) bytes_at[at] = 0;
}

void give_back_pages(void* data, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + page - 1) / page * page, end = (at + bytes) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

memory_source& system_memory() {
  static kernel_memory kernel;
  return kernel;
}

}  // namespace tagsift
