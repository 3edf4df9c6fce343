// Bytes and words of a listing as the label pass sees them: label keys, the byte values it
// writes, little-endian word loads, word tests for zero bytes and line feeds, and the loops over
// the line starts of a block that both phases use.
// Tested through the label pass (label_pass_test.cpp) and label_bytes_test.cpp.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pass_options.h"

namespace tagsift::internal {

using tagsift::label_width;

// The five bytes of a label or window, byte 0 lowest, with every byte after a zero byte cleared.
using label_key = std::uint64_t;

inline constexpr label_key key_mask = (label_key{1} << (8 * label_width)) - 1;
inline constexpr unsigned char line_feed = '\n';
inline constexpr unsigned char star = '*';
inline constexpr unsigned char blank = ' ';
// What a window reads past the end of the file.
inline constexpr unsigned char past_end = 0xFF;
// A byte value repeated in each of the five key bytes.
inline constexpr std::uint64_t key_ones = key_mask / 0xFF;
inline constexpr std::uint64_t blank_key = key_ones * blank;
// The six bytes of the star form.
inline constexpr std::uint64_t star_mask = (label_key{1} << (8 * (label_width + 1))) - 1;

// How many lookups ahead of its use a table bucket or a filter count is fetched, wherever the
// pass looks up a list of keys in order: enough lookups, of a few nanoseconds each, to cover a
// fetch from memory (some 100 ns), and few enough that the lines fetched (16 of 64 bytes) stay
// in the first-level cache until their turn.
inline constexpr std::size_t prefetch_ahead = 16;

// Blocks of the file are read and written whole: at least one step of the line feed scan, and at
// most as many windows as a candidate's offset can count.
inline constexpr std::size_t min_block = 64;
inline constexpr std::size_t max_block = std::size_t{1} << 30;

// Eight bytes as a word with byte 0 lowest, and back.
inline std::uint64_t load_le(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void store_le(unsigned char* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// The high bit of each of the five key bytes of v that is zero. Exact for the lowest such byte;
// a byte above a zero byte may be flagged too, which the callers allow for.
inline std::uint64_t zero_bytes(std::uint64_t v) { return (v - key_ones) & ~v & (key_ones << 7); }

// Whether any of the five key bytes of raw (a word read without clearing) is a line feed.
inline bool holds_line_feed(std::uint64_t raw) {
  return zero_bytes((raw & key_mask) ^ (key_ones * line_feed)) != 0;
}

// Whether the line that starts at `offset` of a file of `length` bytes, whose bytes are at p, has
// a label field: five bytes before the file ends, none of them a line feed. The walk, the screen
// of the union and the writing all tell labelled lines by this. Reads eight bytes at p when
// the five are there.
inline bool has_label_field(const unsigned char* p, std::uint64_t offset, std::uint64_t length) {
  return offset + label_width <= length && !holds_line_feed(load_le(p));
}

// The five bytes at p as a key. Bytes after the first zero byte are cleared, since the
// comparison stops there; two keys are then equal exactly when the label and the window compare
// equal. Reads eight bytes. may_hold_zero false promises that none of the five is zero.
template <bool may_hold_zero>
inline label_key key_at(const unsigned char* p) {
  std::uint64_t v = load_le(p) & key_mask;
  if constexpr (may_hold_zero) {
    const std::uint64_t zeros = zero_bytes(v);
    v &= ((zeros & (~zeros + 1)) >> 7) - 1;
  }
  return v;
}

// Bit i set where p[i] is a line feed, for the 64 bytes at p. The portable form is kept for
// machines without SSE2 and for runs with vector code turned off, which test it.
template <bool vector>
inline std::uint64_t line_feed_bits(const unsigned char* p) {
#if defined(__SSE2__)
  if constexpr (vector) {
    const __m128i lf = _mm_set1_epi8(static_cast<char>(line_feed));
    std::uint64_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      bits |= static_cast<std::uint64_t>(
                  static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))))
              << (16 * k);
    }
    return bits;
  }
#endif
  std::uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) {
    // A line feed byte becomes zero; its high bit is then found exactly by the full-word test.
    const std::uint64_t x = load_le(p + 8 * k) ^ 0x0A0A0A0A0A0A0A0Aull;
    std::uint64_t z =
        ~(((x & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | x) & 0x8080808080808080ull;
    // Gather the eight high bits into eight consecutive bits.
    bits |= ((z >> 7) * 0x0102040810204080ull >> 56) << (8 * k);
  }
  return bits;
}

// Calls visit(i), in order, for every offset i in [1, len] whose byte before, p[i - 1], is a line
// feed, until visit returns false; returns false when it did. Reads p up to len rounded up to 64.
template <bool vector, typename Visit>
inline bool each_line_start(const unsigned char* p, std::size_t len, Visit&& visit) {
  for (std::size_t w = 0; w < len; w += 64) {
    std::uint64_t bits = line_feed_bits<vector>(p + w);
    if (len - w < 64) bits &= (std::uint64_t{1} << (len - w)) - 1;
    while (bits != 0) {
      const std::size_t i = w + static_cast<std::size_t>(std::countr_zero(bits)) + 1;
      bits &= bits - 1;
      if (!visit(i)) return false;
    }
  }
  return true;
}

// Calls visit(i), in order, for every line start i in [0, len) of a block of len windows at p,
// until visit returns false: offset 0 when *at_line_start says that the block's first window
// starts a line, and each offset after a line feed. Returns false when visit did, leaving
// *at_line_start as it was; otherwise true, with *at_line_start set to whether the next block's
// first window starts a line (this block ends with a line feed). The walk, the union's screen
// and the writing carry the line starts from block to block by this alone: the screen passes
// over the windows of the labelled lines that the walk found, and the writing writes the forms
// of the lines the walk numbered, so all three must find the same lines. Reads p up to len
// rounded up to 64.
template <bool vector, typename Visit>
inline bool each_line_start_of_block(const unsigned char* p, std::size_t len, bool* at_line_start,
                                     Visit&& visit) {
  if (*at_line_start && !visit(std::size_t{0})) return false;
  bool next_starts_line = false;
  const bool whole = each_line_start<vector>(p, len, [&](std::size_t i) {
    if (i == len) {
      next_starts_line = true;
      return true;
    }
    return visit(i);
  });
  if (whole) *at_line_start = next_starts_line;
  return whole;
}

}  // namespace tagsift::internal
