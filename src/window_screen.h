// The screen of a block's windows: lists, in file order, the windows that may name a waiting
// label, together with the windows where an undecided label starts. The portable screen is here;
// the AVX2 one is in window_screen_avx2.cpp. Both are checked against the reference model by
// label_pass_test.cpp and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "label_bytes.h"
#include "label_filter.h"

namespace tagsift::internal {

// A candidate is the window's offset in the block, with this bit set where an undecided label
// starts there: such a window is looked up, and then its label joins the table.
inline constexpr unsigned start_flag_shift = 31;
inline constexpr std::uint32_t offset_bits = (std::uint32_t{1} << start_flag_shift) - 1;

inline std::uint32_t candidate(std::size_t offset, std::uint32_t start) {
  return static_cast<std::uint32_t>(offset) | start << start_flag_shift;
}

// Screens the windows at offsets [from, len) of buf one by one: appends to out, at *count, each
// window that the filter may hold or where start_bits marks a start. Writes one entry past the
// last candidate.
template <bool zeros>
inline void screen_portable(const unsigned char* buf, std::size_t from, std::size_t len,
                            const filter_view& filter, const std::uint64_t* start_bits,
                            std::uint32_t* out, std::size_t* count) {
  std::size_t n = *count;
  for (std::size_t p = from; p < len; ++p) {
    const std::uint32_t start = (start_bits[p >> 6] >> (p & 63)) & 1;
    out[n] = candidate(p, start);
    n += filter.may_hold(key_at<zeros>(buf + p)) | start;
  }
  *count = n;
}

#if defined(__x86_64__) || defined(__i386__)
#define TAGSIFT_AVX2 1

// Whether this processor runs AVX2 instructions; asked once.
bool have_avx2();

// The same screen, sixty-four windows at a time, first on their first byte alone, which few
// windows of a listing share with a waiting label (a run of zero bytes, such as a hole in a
// sparse file, passes only when a waiting label starts with one); the few that pass are looked up
// one by one, and when many pass in a block without zero bytes, eight at a time with a gather.
// Only on a processor with AVX2. Screens whole steps of 64 from offset 0 and returns where it
// stopped, for the portable screen to finish; writes up to 8 entries past the last candidate and
// reads up to 64 bytes past a step's first window.
template <bool zeros>
__attribute__((target("avx2"))) std::size_t screen_avx2(const unsigned char* buf, std::size_t len,
                                                        const filter_view& filter,
                                                        const std::uint64_t* start_bits,
                                                        std::uint32_t* out, std::size_t* count);
#endif

// The screen of the windows at offsets [0, len): the AVX2 one where `vector` allows it, else
// the portable one. Returns the number of candidates in out.
template <bool zeros>
inline std::size_t screen_windows(const unsigned char* buf, std::size_t len,
                                  const filter_view& filter, const std::uint64_t* start_bits,
                                  std::uint32_t* out, bool vector) {
  std::size_t count = 0;
  std::size_t p = 0;
#ifdef TAGSIFT_AVX2
  if (vector) p = screen_avx2<zeros>(buf, len, filter, start_bits, out, &count);
#else
  (void)vector;
#endif
  screen_portable<zeros>(buf, p, len, filter, start_bits, out, &count);
  return count;
}

}  // namespace tagsift::internal
