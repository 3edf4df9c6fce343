// The screen of a block's windows: lists, in file order, the windows that may name a waiting
// label, together with the windows where an undecided label starts. The portable screen is here;
// the AVX2 one is in window_screen_avx2.cpp. window_screen_test.cpp checks that the AVX2 screen
// passes every window that names a held key and none that the portable one does not; both are
// checked against the reference model through the label pass (label_pass_test.cpp, the fuzz
// target).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "key_filter.h"
#include "label_bytes.h"

namespace tagsift::internal {

// A candidate is the window's offset in the block, with this bit set where an undecided label
// starts there: such a window is looked up, and then its label joins the table.
inline constexpr unsigned start_flag_shift = 31;
inline constexpr std::uint32_t offset_bits = (std::uint32_t{1} << start_flag_shift) - 1;

inline std::uint32_t candidate(std::size_t offset, std::uint32_t start) {
  return static_cast<std::uint32_t>(offset) | start << start_flag_shift;
}

inline bool holds(const byte_set& set, unsigned byte) {
  return (set[byte >> 4] >> (byte & 15)) & 1;
}

// Whether the window at p holds, at each of the first `positions` key positions, a byte of that
// position's set. A window whose key equals one that the sets were made from always does, once
// `positions` is 1 where a window may hold a zero byte (past a zero byte a key's bytes are
// zero, whatever the window holds there).
inline bool in_sets(const unsigned char* p, const position_sets& sets, unsigned positions) {
  for (unsigned k = 0; k < positions; ++k) {
    if (!holds(sets[k], p[k])) return false;
  }
  return true;
}

// Screens the windows at offsets [from, len) of buf one by one: appends to out, at *count, each
// window that the filter's byte sets pass (in a block with a zero byte, the first one only) and
// the filter may hold, unless skip_bits (when not null) marks it, or where start_bits marks a
// start. Writes one entry past the last candidate.
template <bool zeros>
inline void screen_portable(const unsigned char* buf, std::size_t from, std::size_t len,
                            const filter_view& filter, const std::uint64_t* start_bits,
                            std::uint32_t* out, std::size_t* count,
                            const std::uint64_t* skip_bits) {
  const unsigned positions = zeros ? 1 : filter.positions;
  std::size_t n = *count;
  for (std::size_t p = from; p < len; ++p) {
    const std::uint32_t start = (start_bits[p >> 6] >> (p & 63)) & 1;
    const bool skip = skip_bits && ((skip_bits[p >> 6] >> (p & 63)) & 1);
    out[n] = candidate(p, start);
    n += (!skip && in_sets(buf + p, filter.position_bytes, positions) &&
          filter.may_hold(key_at<zeros>(buf + p))) |
         start;
  }
  *count = n;
}

#if defined(__x86_64__) || defined(__i386__)
#define TAGSIFT_AVX2 1

// Whether this processor runs AVX2 instructions; asked once.
bool have_avx2();

// The same screen, sixty-four windows at a time, first on their bytes alone: each must be in
// the set of bytes that the waiting labels hold at its position (in a block with a zero byte, the
// first byte only), which few windows of a listing pass (none that crosses a line end; a run of
// zero bytes, such as a hole in a sparse file, only when a waiting label starts with one). The
// few that pass are looked up one by one, and when many pass in a block without zero bytes, eight
// at a time with a gather. Only on a processor with AVX2. Screens whole steps of 64 from offset 0
// and returns where it stopped, for the portable screen to finish; writes up to 8 entries past
// the last candidate and reads up to 68 bytes past a step's first window.
template <bool zeros>
__attribute__((target("avx2"))) std::size_t screen_avx2(const unsigned char* buf, std::size_t len,
                                                        const filter_view& filter,
                                                        const std::uint64_t* start_bits,
                                                        std::uint32_t* out, std::size_t* count,
                                                        const std::uint64_t* skip_bits);

// Whether some window at offsets [0, len) that start_bits does not mark is in the sets at every
// position (zeros: at the first only), sixty-four windows at a time; only on a processor with
// AVX2. Screens whole steps of 64 from offset 0 and, when none passes, sets *stop to where it
// stopped, for the portable screen to finish; reads up to 68 bytes past a step's first window.
template <bool zeros>
__attribute__((target("avx2"))) bool any_in_sets_avx2(const unsigned char* buf, std::size_t len,
                                                      const position_sets& sets,
                                                      const std::uint64_t* start_bits,
                                                      std::size_t* stop);

// Sets bit i of bits, for every offset i of the block at buf below len rounded up to 64, where a
// line starts: after a line feed, and at 0 when *at_line_start says so; then sets *at_line_start
// to whether the next block starts a line. The bits at len and past it mean nothing. Only on a
// processor with AVX2; reads buf up to len rounded up to 64.
__attribute__((target("avx2"))) void line_start_bits_avx2(const unsigned char* buf, std::size_t len,
                                                          bool* at_line_start, std::uint64_t* bits);
#endif

// Whether some window of the block at buf, at offsets [0, len), that start_bits does not mark
// holds at each key position a byte of that position's set; in a block with a zero byte
// (zeros), at the first position only. False promises that no such window's key equals a key
// whose bytes the sets hold. The AVX2 screen where `vector` allows it, else the portable one.
template <bool zeros>
inline bool any_window_in_sets(const unsigned char* buf, std::size_t len, const position_sets& sets,
                               const std::uint64_t* start_bits, bool vector) {
  std::size_t p = 0;
#ifdef TAGSIFT_AVX2
  if (vector && any_in_sets_avx2<zeros>(buf, len, sets, start_bits, &p)) return true;
#else
  (void)vector;
#endif
  constexpr unsigned positions = zeros ? 1 : label_width;
  for (; p < len; ++p) {
    if (((start_bits[p >> 6] >> (p & 63)) & 1) == 0 && in_sets(buf + p, sets, positions)) {
      return true;
    }
  }
  return false;
}

// The screen of the windows at offsets [0, len): the AVX2 one where `vector` allows it, else
// the portable one. A window that skip_bits (when not null) marks is passed only as a start.
// Returns the number of candidates in out.
template <bool zeros>
inline std::size_t screen_windows(const unsigned char* buf, std::size_t len,
                                  const filter_view& filter, const std::uint64_t* start_bits,
                                  std::uint32_t* out, bool vector,
                                  const std::uint64_t* skip_bits = nullptr) {
  std::size_t count = 0;
  std::size_t p = 0;
#ifdef TAGSIFT_AVX2
  if (vector) p = screen_avx2<zeros>(buf, len, filter, start_bits, out, &count, skip_bits);
#else
  (void)vector;
#endif
  screen_portable<zeros>(buf, p, len, filter, start_bits, out, &count, skip_bits);
  return count;
}

}  // namespace tagsift::internal
