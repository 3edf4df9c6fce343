// The window screen in AVX2 instructions, for processors that have them. Every function here
// carries its own target attribute and the file is built without -mavx2, so that no inline
// helper of the shared headers is emitted here as an AVX2 copy that a portable caller could
// end up with. Tested against the portable screen by window_screen_test.cpp and through the label
// pass.
#include "window_screen.h"

#ifdef TAGSIFT_AVX2
#include <immintrin.h>

#include <array>
#include <bit>

namespace tagsift::internal {
namespace {

// For each 8-bit mask, the lanes whose bit is set, in order: packs the passing windows.
constexpr std::array<std::array<std::uint32_t, 8>, 256> make_pack_lanes() {
  std::array<std::array<std::uint32_t, 8>, 256> out{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if (m >> lane & 1) out[m][k++] = lane;
    }
  }
  return out;
}
constexpr std::array<std::array<std::uint32_t, 8>, 256> pack_lanes = make_pack_lanes();

// Of a step's 64 windows, the most that pass the byte sets and are still looked up one by one;
// past this many, the eight steps that hash and gather all 64 windows eight at a time take fewer
// instructions. Not tuned finely: a listing's steps pass far fewer windows, and a run of a
// label's bytes nearly all, so the choice matters only in between.
constexpr int most_lookups_one_by_one = 16;

// Bit i set where byte i of the 32 at p is in the set that rows_low and rows_high give: indexed
// by a byte's high nibble, the bits of its low nibbles 0-7 and 8-15.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t first_byte_bits(
    const unsigned char* p, __m256i rows_low, __m256i rows_high) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i bit_of =
      _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128,  //
                       1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i lo = _mm256_and_si256(x, nibble);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
  const __m256i row =
      _mm256_blendv_epi8(_mm256_shuffle_epi8(rows_low, hi), _mm256_shuffle_epi8(rows_high, hi),
                         _mm256_slli_epi16(lo, 4));
  const __m256i hit = _mm256_and_si256(row, _mm256_shuffle_epi8(bit_of, lo));
  return ~static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, _mm256_setzero_si256())));
}

// Bit i set where the byte at position k of the window at p + i is in that position's set.
__attribute__((target("avx2"), always_inline)) inline std::uint64_t in_set(
    const unsigned char* p, unsigned k, const __m256i* rows_low, const __m256i* rows_high) {
  return first_byte_bits(p + k, rows_low[k], rows_high[k]) |
         std::uint64_t{first_byte_bits(p + k + 32, rows_low[k], rows_high[k])} << 32;
}

// Each position's byte set as two tables indexed by a byte's high nibble: the bits of its low
// nibbles 0-7 and those of 8-15.
__attribute__((target("avx2"), always_inline)) inline void load_rows(const position_sets& sets,
                                                                     __m256i* rows_low,
                                                                     __m256i* rows_high) {
  for (unsigned k = 0; k < label_width; ++k) {
    alignas(16) std::uint8_t low_half[16], high_half[16];
    for (int h = 0; h < 16; ++h) {
      low_half[h] = static_cast<std::uint8_t>(sets[k][h] & 0xFF);
      high_half[h] = static_cast<std::uint8_t>(sets[k][h] >> 8);
    }
    rows_low[k] =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low_half)));
    rows_high[k] =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high_half)));
  }
}

// Bit i set where byte i of the 32 at p is a line feed.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t line_feed_bits(
    const unsigned char* p) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(line_feed)))));
}

}  // namespace

template <bool zeros>
__attribute__((target("avx2"))) bool any_in_sets_avx2(const unsigned char* buf, std::size_t len,
                                                      const position_sets& sets,
                                                      const std::uint64_t* start_bits,
                                                      std::size_t* stop) {
  __m256i rows_low[label_width], rows_high[label_width];
  load_rows(sets, rows_low, rows_high);
  // Past a zero byte a key's bytes are zero, whatever the window holds there.
  constexpr unsigned positions = zeros ? 1 : label_width;
  std::size_t p = 0;
  for (; p + 64 <= len; p += 64) {
    std::uint64_t passing = in_set(buf + p, 0, rows_low, rows_high) & ~start_bits[p >> 6];
    for (unsigned k = 1; k < positions && passing != 0; ++k)
      passing &= in_set(buf + p, k, rows_low, rows_high);
    if (passing != 0) return true;
  }
  *stop = p;
  return false;
}

template <bool zeros>
__attribute__((target("avx2"))) std::size_t screen_avx2(const unsigned char* buf, std::size_t len,
                                                        const filter_view& filter,
                                                        const std::uint64_t* start_bits,
                                                        std::uint32_t* out, std::size_t* count,
                                                        const std::uint64_t* skip_bits) {
  const __m256i first_four = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6,  //
                                              4, 5, 6, 7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8, 9, 10);
  const __m256i fifth =
      _mm256_setr_epi8(4, -1, -1, -1, 5, -1, -1, -1, 6, -1, -1, -1, 7, -1, -1, -1, 8, -1, -1, -1, 9,
                       -1, -1, -1, 10, -1, -1, -1, 11, -1, -1, -1);
  const __m256i k_low = _mm256_set1_epi32(static_cast<int>(filter_hash::k_low));
  const __m256i k_high = _mm256_set1_epi32(static_cast<int>(filter_hash::k_high));
  const __m256i k_bits = _mm256_set1_epi32(static_cast<int>(filter_hash::k_bits));
  const __m128i word_shift = _mm_cvtsi32_si128(static_cast<int>(32 - filter.word_bits));
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i low5 = _mm256_set1_epi32(31);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const int* words = reinterpret_cast<const int*>(filter.words);

  __m256i rows_low[label_width], rows_high[label_width];
  load_rows(filter.position_bytes, rows_low, rows_high);

  std::size_t n = *count;
  std::size_t p = 0;
  for (; p + 64 <= len; p += 64) {
    const std::uint64_t starts = start_bits[p >> 6];
    // Past a zero byte a key's bytes are zero, whatever the window holds there: in a block with
    // one, only the first byte is screened by its set.
    std::uint64_t in_sets = in_set(buf + p, 0, rows_low, rows_high);
    if constexpr (!zeros) {
      for (unsigned k = 1; k < filter.positions && in_sets != 0; ++k)
        in_sets &= in_set(buf + p, k, rows_low, rows_high);
    }
    if (skip_bits) in_sets &= ~skip_bits[p >> 6];
    std::uint64_t first = in_sets | starts;
    if (first == 0) continue;
    if (zeros || std::popcount(first) <= most_lookups_one_by_one) {
      do {
        const unsigned lane = static_cast<unsigned>(std::countr_zero(first));
        first &= first - 1;
        const std::uint32_t start = (starts >> lane) & 1;
        out[n] = candidate(p + lane, start);
        n += filter.may_hold(key_at<zeros>(buf + p + lane)) | start;
      } while (first != 0);
      continue;
    }
    for (std::size_t q = p; q < p + 64; q += 8, first >>= 8) {
      const unsigned starts8 = (starts >> (q - p)) & 0xFF;
      const __m256i bytes =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + q)));
      const __m256i low = _mm256_shuffle_epi8(bytes, first_four);
      const __m256i high = _mm256_shuffle_epi8(bytes, fifth);
      const __m256i h =
          _mm256_xor_si256(_mm256_mullo_epi32(low, k_low), _mm256_mullo_epi32(high, k_high));
      const __m256i g = _mm256_mullo_epi32(h, k_bits);
      const __m256i b0 = _mm256_srli_epi32(g, filter_hash::bit_shifts[0]);
      const __m256i b1 = _mm256_and_si256(_mm256_srli_epi32(g, filter_hash::bit_shifts[1]), low5);
      const __m256i b2 = _mm256_and_si256(_mm256_srli_epi32(g, filter_hash::bit_shifts[2]), low5);
      const __m256i m =
          _mm256_or_si256(_mm256_or_si256(_mm256_sllv_epi32(one, b0), _mm256_sllv_epi32(one, b1)),
                          _mm256_sllv_epi32(one, b2));
      const __m256i w = _mm256_i32gather_epi32(words, _mm256_srl_epi32(h, word_shift), 4);
      const __m256i pass = _mm256_cmpeq_epi32(_mm256_and_si256(w, m), m);
      const unsigned bits =
          (static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(pass))) & (first & 0xFF)) |
          starts8;
      const __m256i flags = _mm256_slli_epi32(
          _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(starts8)), lanes),
                           one),
          start_flag_shift);
      const __m256i where =
          _mm256_or_si256(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(q)), lanes), flags);
      const __m256i order =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pack_lanes[bits].data()));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n),
                          _mm256_permutevar8x32_epi32(where, order));
      n += static_cast<std::size_t>(std::popcount(bits));
    }
  }
  *count = n;
  return p;
}

__attribute__((target("avx2"))) void line_start_bits_avx2(const unsigned char* buf, std::size_t len,
                                                          bool* at_line_start,
                                                          std::uint64_t* bits) {
  std::uint64_t carry = *at_line_start;
  for (std::size_t p = 0; p < len; p += 64) {
    const std::uint64_t feeds =
        line_feed_bits(buf + p) | std::uint64_t{line_feed_bits(buf + p + 32)} << 32;
    bits[p >> 6] = feeds << 1 | carry;
    carry = feeds >> 63;
  }
  if (len != 0) *at_line_start = buf[len - 1] == line_feed;
}

template __attribute__((target("avx2"))) std::size_t screen_avx2<false>(
    const unsigned char*, std::size_t, const filter_view&, const std::uint64_t*, std::uint32_t*,
    std::size_t*, const std::uint64_t*);
template __attribute__((target("avx2"))) std::size_t screen_avx2<true>(
    const unsigned char*, std::size_t, const filter_view&, const std::uint64_t*, std::uint32_t*,
    std::size_t*, const std::uint64_t*);

template __attribute__((target("avx2"))) bool any_in_sets_avx2<false>(
    const unsigned char*, std::size_t, const position_sets&, const std::uint64_t*, std::size_t*);
template __attribute__((target("avx2"))) bool any_in_sets_avx2<true>(
    const unsigned char*, std::size_t, const position_sets&, const std::uint64_t*, std::size_t*);

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace tagsift::internal
#endif
