// Tests of the pass's memory: zeroed as promised for every use, and refused without harm.
#include "buffers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "test_doubles.h"
#include "test_files.h"

namespace tagsift {
namespace {

// Exercises the ways of getting zeroed memory: straight from the system source, through typed
// arrays, and through a bound laid over another source. Failure shows as an empty owner that tests
// false, so each block is checked before its bytes are read. Blocks go back when their owners
// leave scope, which the accounting checks rely on.
TEST(buffers, memory_comes_zeroed_for_every_use) {
  for (memory_use use : {memory_use::in_order, memory_use::at_random, memory_use::filled}) {
    for (std::size_t bytes : {std::size_t{1}, std::size_t{4096}, std::size_t{5} << 20}) {
      zeroed_memory m = system_memory().get(bytes, use);
      ASSERT_TRUE(m) << bytes;
      const unsigned char* p = m.as<unsigned char>();
      // An odd stride shifts the offset from page to page; it can miss the last byte (4088 is the
      // final step in 4096), hence the check after the loop.
      for (std::size_t k = 0; k < bytes; k += 511) ASSERT_EQ(p[k], 0) << bytes << " at " << k;
      EXPECT_EQ(p[bytes - 1], 0);
      if (bytes >= (std::size_t{2} << 20) && use != memory_use::in_order) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (std::size_t{2} << 20), 0u)
            << "large memory reached at random starts on a huge page";
      }
    }
  }
}

// The address space the process has mapped, in bytes: read into a buffer of its own, so that
// the reading maps nothing.
std::uint64_t mapped_bytes() {
  static char text[1 << 14];
  const int fd = open("/proc/self/status", O_RDONLY);
  if (fd < 0) return 0;
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  text[got > 0 ? got : 0] = '\0';
  const char* at = std::strstr(text, "VmSize:");
  return at ? std::strtoull(at + 7, nullptr, 10) << 10 : 0;
}

// Whether the kernel may back the mapping that holds `at` with huge pages, by /proc/self/smaps.
bool huge_pages_at(const void* at) {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  std::ifstream smaps("/proc/self/smaps");
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long begin = 0, end = 0;
    char dash = 0;
    if (std::sscanf(line.c_str(), "%llx%c%llx", &begin, &dash, &end) == 3 && dash == '-') {
      in = address >= begin && address < end;
    } else if (in && line.rfind("THPeligible:", 0) == 0) {
      return line.find('1') != std::string::npos;
    }
  }
  return false;
}

// The kernel may take no more for memory than was asked, in whole pages: memory in huge pages
// maps nothing past the bytes asked (with the slack of a huge page's alignment left mapped
// after them, the last huge page could be taken whole, up to 2 MiB that no count saw), and
// sparse memory, of which only the pages written may be taken, is never in huge pages (each
// page written would take 2 MiB).
TEST(buffers, memory_takes_no_page_past_what_was_asked) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const struct {
    const char* name;
    std::size_t bytes;
    memory_use use;
  } rows[] = {
      {"a table a little past a huge page", (std::size_t{2} << 20) + 5, memory_use::filled},
      {"bits reached at random", (std::size_t{5} << 20) + 4097, memory_use::at_random},
      {"star bits, few of them set", std::size_t{8} << 20, memory_use::sparse},
      {"a small array", 100, memory_use::in_order},
  };
  for (const auto& row : rows) {
    const std::uint64_t before = mapped_bytes();
    zeroed_memory m = system_memory().get(row.bytes, row.use);
    const std::uint64_t after = mapped_bytes();
    ASSERT_TRUE(m) << row.name;
    EXPECT_EQ(after - before, (row.bytes + page - 1) / page * page) << row.name;
    if (row.use == memory_use::sparse) {
      EXPECT_FALSE(huge_pages_at(m.as<void>())) << row.name;
    }
  }
}

TEST(buffers, memory_that_cannot_be_had_is_empty) {
  zeroed_memory m(~std::size_t{0} >> 2);
  EXPECT_FALSE(m);
  mem_array<std::uint64_t> a(system_memory(), ~std::size_t{0} >> 5);
  EXPECT_FALSE(a);
  // Counts whose bytes wrap round to a few: none may come out as a small array.
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  // With 64-bit sizes, 2^61 + 1 elements of 8 bytes wrap to just 8 bytes.
  EXPECT_FALSE((mem_array<std::uint64_t>(system_memory(), most / 8 + 2)));
  EXPECT_FALSE((mem_array<std::uint32_t>(system_memory(), most / 2)));
  // A span that wraps round past a huge page's alignment.
  EXPECT_FALSE(system_memory().get(most - 4096, memory_use::at_random));
}

TEST(buffers, bounded_memory_holds_what_is_taken_within_its_bound) {
  testing::counting_memory counted;
  bounded_memory bounded(counted, 3 << 20);
  {
    zeroed_memory a = bounded.get(2 << 20, memory_use::in_order);
    ASSERT_TRUE(a);
    // 2 MiB held plus 2 exceeds 3; a refusal must leave the count alone, or the 1 MiB taken below
    // would not fit.
    EXPECT_FALSE(bounded.get(2 << 20, memory_use::filled)) << "past the bound with one held";
    EXPECT_FALSE(bounded.get(2 << 20, memory_use::at_random))
        << "past the bound, reached at random";
    EXPECT_TRUE(bounded.get(64 << 20, memory_use::sparse)) << "taken only where written";
    zeroed_memory b = bounded.get(1 << 20, memory_use::filled);
    EXPECT_TRUE(b) << "up to the bound";
    EXPECT_EQ(bounded.held(), std::uint64_t{3} << 20);
    // Both owners end with this scope, but only the new one may give the 2 MiB back.
    zeroed_memory moved = std::move(a);
  }
  EXPECT_EQ(bounded.held(), 0u) << "memory given back is no longer held";
  EXPECT_EQ(counted.held(), 0u) << "and is given back to the source it came from";
  EXPECT_TRUE(bounded.get(3 << 20, memory_use::filled));
}

// Memory the inner source refuses is not held: a refusal that stayed counted would shrink the
// bound for every later request, and the reading would take fewer threads for nothing.
TEST(buffers, bounded_memory_counts_nothing_for_a_refusal) {
  testing::failing_memory first_fails(1);
  bounded_memory bounded(first_fails, 1 << 20);
  EXPECT_FALSE(bounded.get(768 << 10, memory_use::in_order));
  EXPECT_EQ(bounded.held(), 0u);
  zeroed_memory later = bounded.get(768 << 10, memory_use::in_order);
  EXPECT_TRUE(later) << "refused for want of room after the inner source failed";
  EXPECT_EQ(bounded.held(), std::uint64_t{768} << 10);
}

TEST(buffers, moves_keep_one_owner) {
  zeroed_memory a = system_memory().get(100);
  ASSERT_TRUE(a);
  unsigned char* p = a.as<unsigned char>();
  p[0] = 7;
  zeroed_memory b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.as<unsigned char>()[0], 7);
}

}  // namespace
}  // namespace tagsift
