// The label pass in linear time: one forward walk over every window of the file, with each
// line's label waiting in a table until a later window names it.
//
// Only the last line carrying a given label can be in doubt (an earlier line with that label is
// always recurred by the later line's own label field), so the table holds at most one line per
// label. Windows are screened by a counting Bloom filter small enough to stay in cache; only the
// windows that pass it are looked up, in a separate step, in file order and with prefetching.
#include "label_pass.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tagsift {

bool line_bits::reset(std::uint64_t count) {
  memory_ = zeroed_memory(static_cast<std::size_t>(count / 64 + 1) * sizeof(std::uint64_t));
  words_ = memory_.as<std::uint64_t>();
  return words_ != nullptr;
}

namespace {

using key_t = std::uint64_t;

constexpr key_t key_mask = (key_t{1} << (8 * label_width)) - 1;
constexpr unsigned char line_feed = '\n';
constexpr unsigned char star = '*';
constexpr unsigned char blank = ' ';
constexpr unsigned char past_end = 0xFF;
constexpr std::size_t min_block = 64;
// Candidate entries carry the window's offset in the block, and this bit where a label that is
// still undecided starts there: such a window is looked up, and then its label joins the table.
constexpr unsigned start_flag_shift = 31;
constexpr std::uint32_t offset_bits = (std::uint32_t{1} << start_flag_shift) - 1;
constexpr std::size_t max_block = std::size_t{1} << 30;
// How far ahead of its use a table slot or filter count is fetched.
constexpr std::size_t prefetch_ahead = 16;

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

// The five bytes at p as a key: byte 0 lowest. Bytes after the first zero byte are cleared,
// since the comparison stops there; two keys are then equal exactly when the label and the
// window compare equal. Reads eight bytes.
template <bool may_hold_zero>
inline key_t key_at(const unsigned char* p) {
  std::uint64_t v = load_le(p) & key_mask;
  if constexpr (may_hold_zero) {
    constexpr std::uint64_t ones = key_mask / 0xFF;
    std::uint64_t zeros = (v - ones) & ~v & (ones << 7);
    v &= ((zeros & (~zeros + 1)) >> 7) - 1;
  }
  return v;
}

constexpr std::uint64_t blank_key = key_mask / 0xFF * blank;
constexpr std::uint64_t star_mask = (key_t{1} << (8 * (label_width + 1))) - 1;

// A Bloom filter whose bits for a key all lie in one 32-bit word, with a count per bit so that
// a key can be taken out again once its label has been resolved. The hash is made of 32-bit
// multiplies so that eight windows can be screened at once with vector instructions.
class label_filter {
 public:
  // Sized for up to `keys` keys at once, but never past the size that stays in cache.
  bool init(std::uint64_t keys) {
    word_bits_ = min_word_bits;
    while (word_bits_ < max_word_bits &&
           (std::uint64_t{1} << word_bits_) * bits_per_word < keys * 16) {
      ++word_bits_;
    }
    words_memory_ = zeroed_memory(word_count() * sizeof(std::uint32_t));
    words_ = words_memory_.as<std::uint32_t>();
    counts_memory_ = zeroed_memory(word_count() * bits_per_word);
    counts_ = counts_memory_.as<std::uint8_t>();
    return words_ && counts_;
  }
  void clear() {
    std::memset(words_, 0, word_count() * sizeof(std::uint32_t));
    std::memset(counts_, 0, word_count() * bits_per_word);
    first_counts_.fill(0);
    first_set_.fill(0);
  }
  bool may_hold(key_t key) const {
    const std::uint32_t h = hash(key);
    const std::uint32_t m = mask(h);
    return (words_[word(h)] & m) == m;
  }
  void add(key_t key) {
    const std::uint32_t h = hash(key);
    const std::size_t w = word(h);
    std::uint32_t m = mask(h);
    words_[w] |= m;
    for (; m != 0; m &= m - 1) {
      std::uint8_t& c = counts_[w * bits_per_word + static_cast<unsigned>(std::countr_zero(m))];
      c = static_cast<std::uint8_t>(c + (c != saturated));
    }
    if (first_counts_[key & 0xFF]++ == 0) first_set_[(key >> 4) & 15] |= 1u << (key & 15);
  }
  void remove(key_t key) {
    const std::uint32_t h = hash(key);
    const std::size_t w = word(h);
    for (std::uint32_t m = mask(h); m != 0; m &= m - 1) {
      const unsigned b = static_cast<unsigned>(std::countr_zero(m));
      std::uint8_t& c = counts_[w * bits_per_word + b];
      if (c != saturated && --c == 0) words_[w] &= ~(1u << b);
    }
    if (--first_counts_[key & 0xFF] == 0) first_set_[(key >> 4) & 15] &= ~(1u << (key & 15));
  }
  // The first bytes of the keys held: row h, bit l for the byte 16 * h + l.
  const std::array<std::uint16_t, 16>& first_bytes() const { return first_set_; }
  // The counts of a key lie in one cache line; fetching it early hides most of an update.
  void prefetch(key_t key) const { __builtin_prefetch(&counts_[word(hash(key)) * bits_per_word]); }

  static constexpr std::uint32_t k_low = 0x9E3779B1u;   // multiplies the first four bytes
  static constexpr std::uint32_t k_high = 0x85EBCA77u;  // multiplies the fifth
  static constexpr std::uint32_t k_bits = 0xC2B2AE3Du;  // mixes the hash once more for the bits
  static constexpr unsigned bit_shifts[3] = {27, 22, 17};
  const std::uint32_t* words() const { return words_; }
  unsigned word_bits() const { return word_bits_; }

 private:
  static constexpr unsigned bits_per_word = 32;
  static constexpr unsigned min_word_bits = 4;
  static constexpr unsigned max_word_bits = 16;    // 65536 words: 256 KiB, well inside L2
  static constexpr std::uint8_t saturated = 0xFF;  // a count this high is never lowered

  std::size_t word_count() const { return std::size_t{1} << word_bits_; }
  static std::uint32_t hash(key_t key) {
    return static_cast<std::uint32_t>(key) * k_low ^ static_cast<std::uint32_t>(key >> 32) * k_high;
  }
  std::size_t word(std::uint32_t h) const { return h >> (32 - word_bits_); }
  // Three bits of the word, from the high bits of a second multiply, which mix best.
  static std::uint32_t mask(std::uint32_t h) {
    const std::uint32_t g = h * k_bits;
    return (1u << (g >> bit_shifts[0])) | (1u << ((g >> bit_shifts[1]) & 31)) |
           (1u << ((g >> bit_shifts[2]) & 31));
  }
  unsigned word_bits_ = min_word_bits;
  zeroed_memory words_memory_;
  std::uint32_t* words_ = nullptr;
  zeroed_memory counts_memory_;
  std::uint8_t* counts_ = nullptr;
  std::array<std::uint32_t, 256> first_counts_{};  // keys held, by first byte
  std::array<std::uint16_t, 16> first_set_{};
};

#if defined(__x86_64__) || defined(__i386__)
#define TAGSIFT_AVX2 1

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

// The screen of the windows of a block. Sixty-four windows at a time are first tested on their
// first byte alone, which few windows of a listing share with a waiting label (a run of zero
// bytes, such as a hole in a sparse file, passes only when a waiting label starts with one); the
// few that pass are looked up one by one, and when many pass in a block without zero bytes,
// eight at a time with a gather. Writes up to 8 entries past the last candidate and reads up to 64
// bytes past a step's first window. Returns the offset where it stopped (the caller screens the
// rest) and adds to *count.
template <bool zeros>
__attribute__((target("avx2"))) std::size_t screen_avx2(const unsigned char* buf, std::size_t len,
                                                        const label_filter& filter,
                                                        const std::uint64_t* start_bits,
                                                        std::uint32_t* out, std::size_t* count) {
  const __m256i first_four = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6,  //
                                              4, 5, 6, 7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8, 9, 10);
  const __m256i fifth =
      _mm256_setr_epi8(4, -1, -1, -1, 5, -1, -1, -1, 6, -1, -1, -1, 7, -1, -1, -1, 8, -1, -1, -1, 9,
                       -1, -1, -1, 10, -1, -1, -1, 11, -1, -1, -1);
  const __m256i k_low = _mm256_set1_epi32(static_cast<int>(label_filter::k_low));
  const __m256i k_high = _mm256_set1_epi32(static_cast<int>(label_filter::k_high));
  const __m256i k_bits = _mm256_set1_epi32(static_cast<int>(label_filter::k_bits));
  const __m128i word_shift = _mm_cvtsi32_si128(static_cast<int>(32 - filter.word_bits()));
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i low5 = _mm256_set1_epi32(31);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const int* words = reinterpret_cast<const int*>(filter.words());

  // The first-byte set as two tables indexed by a byte's high nibble: the bits of its low
  // nibbles 0-7 and those of 8-15.
  alignas(16) std::uint8_t low_half[16], high_half[16];
  for (int h = 0; h < 16; ++h) {
    low_half[h] = static_cast<std::uint8_t>(filter.first_bytes()[h] & 0xFF);
    high_half[h] = static_cast<std::uint8_t>(filter.first_bytes()[h] >> 8);
  }
  const __m256i rows_low =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low_half)));
  const __m256i rows_high =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high_half)));

  std::size_t n = *count;
  std::size_t p = 0;
  for (; p + 64 <= len; p += 64) {
    const std::uint64_t starts = start_bits[p >> 6];
    std::uint64_t first = first_byte_bits(buf + p, rows_low, rows_high) |
                          std::uint64_t{first_byte_bits(buf + p + 32, rows_low, rows_high)} << 32 |
                          starts;
    if (first == 0) continue;
    if (zeros || std::popcount(first) <= 16) {
      do {
        const unsigned lane = static_cast<unsigned>(std::countr_zero(first));
        first &= first - 1;
        const std::uint32_t start = (starts >> lane) & 1;
        out[n] = static_cast<std::uint32_t>(p + lane) | start << start_flag_shift;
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
      const __m256i b0 = _mm256_srli_epi32(g, label_filter::bit_shifts[0]);
      const __m256i b1 = _mm256_and_si256(_mm256_srli_epi32(g, label_filter::bit_shifts[1]), low5);
      const __m256i b2 = _mm256_and_si256(_mm256_srli_epi32(g, label_filter::bit_shifts[2]), low5);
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

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// The labels awaiting a recurrence: key to the ordinal of its line. Buckets of four entries, one
// cache line each, so that a lookup reads one line and decides without a branch on the data. A
// bucket counts the entries that belong to it or to one before it but had to be stored further
// on; only while that count is not zero does a lookup go on to the next bucket. It grows by
// doubling up to a fixed size.
class pending_table {
 public:
  // At most max_count entries, and never more than the passing counts can hold.
  explicit pending_table(std::size_t max_count)
      : max_count_(std::min<std::size_t>(max_count, std::size_t{1} << (63 - entry_width))) {}

  // Whether another entry fits, growing the table if need be. False at the limit or when memory
  // for a larger table cannot be had.
  bool make_room(std::size_t more) {
    if (count_ + more > max_count_) return false;
    while (2 * (count_ + more) > capacity()) {
      if (!grow()) return false;
    }
    return true;
  }
  // insert(key, ordinal) when `really`; otherwise nothing. Needs make_room() for the entry.
  void insert_if(bool really, key_t key, std::uint64_t ordinal) {
    bucket& bk = really ? buckets_[home(key)] : spare_;
    const unsigned free = matches(bk, 0);
    if (free == 0) {  // only a real bucket can be full
      insert(key, ordinal);
      return;
    }
    const unsigned j = static_cast<unsigned>(std::countr_zero(free));
    bk.stored[j] |= key + 1;
    bk.ordinal[j] = ordinal;
    spare_.stored[j] = 0;
    count_ += really;
  }
  // Adds a key that is not present. Needs make_room() first.
  void insert(key_t key, std::uint64_t ordinal) {
    for (std::size_t b = home(key);; b = (b + 1) & mask_) {
      bucket& bk = buckets_[b];
      const unsigned free = matches(bk, 0);
      if (free != 0) {
        const unsigned j = static_cast<unsigned>(std::countr_zero(free));
        bk.stored[j] |= key + 1;
        bk.ordinal[j] = ordinal;
        ++count_;
        return;
      }
      bk.stored[0] += passed_one;
    }
  }
  // Removes the key and stores its ordinal, if it is present; returns whether it was.
  bool take(key_t key, std::uint64_t* ordinal) {
    if (count_ == 0) return false;
    const std::size_t start = home(key);
    std::size_t b = start;
    std::uint64_t hit;
    for (;;) {
      bucket& bk = buckets_[b];
      const unsigned found = matches(bk, key + 1);
      // Without branching on whether it was found: when it was not, entry 0 is left as it was.
      const unsigned j = static_cast<unsigned>(std::countr_zero(found | 1u << ways)) & (ways - 1);
      hit = found != 0;
      *ordinal = bk.ordinal[j];
      bk.stored[j] &= ~(entry_bits & (std::uint64_t{0} - hit));
      count_ -= hit;
      // Almost always ends here, found or not: only a bucket that others were stored past
      // sends the lookup on.
      if (hit | (bk.stored[0] < passed_one)) break;
      b = (b + 1) & mask_;
    }
    if (hit && b != start) {
      // The buckets it was stored past no longer hold it back.
      for (std::size_t c = start; c != b; c = (c + 1) & mask_) buckets_[c].stored[0] -= passed_one;
    }
    return hit;
  }
  void prefetch(key_t key) const {
    if (buckets_) __builtin_prefetch(&buckets_[home(key)]);
  }
  void clear() {
    if (buckets_) std::memset(static_cast<void*>(buckets_), 0, (mask_ + 1) * sizeof(bucket));
    count_ = 0;
  }

 private:
  static constexpr unsigned ways = 4;
  // An entry holds key + 1, or 0 when free, in its low bits; the high bits of a bucket's first
  // entry count the entries stored past it.
  static constexpr unsigned entry_width = 8 * label_width + 1;
  static constexpr std::uint64_t entry_bits = (std::uint64_t{1} << entry_width) - 1;
  static constexpr std::uint64_t passed_one = std::uint64_t{1} << entry_width;
  struct bucket {
    std::uint64_t stored[ways];
    std::uint64_t ordinal[ways];
  };
  static constexpr unsigned first_bits = 10;

  // Bit j set where entry j holds `stored` (0: where it is free).
  static unsigned matches(const bucket& bk, std::uint64_t stored) {
    unsigned m = 0;
    for (unsigned j = 0; j < ways; ++j) m |= unsigned{(bk.stored[j] & entry_bits) == stored} << j;
    return m;
  }
  std::size_t capacity() const { return buckets_ ? (mask_ + 1) * ways : 0; }
  std::size_t home(key_t key) const {
    return static_cast<std::size_t>(((key ^ (key >> 21)) * 0xD6E8FEB86659FD93ull) >> shift_);
  }
  bool grow() {
    const std::size_t old_buckets = buckets_ ? mask_ + 1 : 0;
    const unsigned bits = buckets_ ? static_cast<unsigned>(64 - shift_) + 1 : first_bits;
    zeroed_memory fresh((std::size_t{1} << bits) * sizeof(bucket));
    if (!fresh) return false;
    zeroed_memory old_memory = std::exchange(memory_, std::move(fresh));
    const bucket* old = buckets_;
    buckets_ = memory_.as<bucket>();
    mask_ = (std::size_t{1} << bits) - 1;
    shift_ = 64 - bits;
    count_ = 0;
    for (std::size_t b = 0; b < old_buckets; ++b) {
      for (unsigned j = 0; j < ways; ++j) {
        const std::uint64_t stored = old[b].stored[j] & entry_bits;
        if (stored != 0) insert(stored - 1, old[b].ordinal[j]);
      }
    }
    return true;
  }

  std::size_t max_count_;
  zeroed_memory memory_;
  bucket* buckets_ = nullptr;
  bucket spare_{};  // where insert_if puts what it does not insert
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t count_ = 0;
};

// Reads exactly len bytes at offset: the file must still be as long as when the run began.
io_status read_exact(file_io& file, std::uint64_t offset, unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  if (io_status st = file.read_at(offset, buf, len, &got)) return st;
  return got == len ? 0 : file_changed;
}

// Buffers that hold up to n elements without touching memory that is never used.
template <typename T>
std::unique_ptr<T[]> raw_array(std::size_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

// Bit i set where p[i] is a line feed, for the 64 bytes at p.
inline std::uint64_t line_feed_bits(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8(static_cast<char>(line_feed));
  std::uint64_t bits = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    bits |= static_cast<std::uint64_t>(
                static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))))
            << (16 * k);
  }
  return bits;
#else
  std::uint64_t bits = 0;
  for (int k = 0; k < 64; ++k) bits |= std::uint64_t{p[k] == line_feed} << k;
  return bits;
#endif
}

// Whether any of the five bytes of a key read without zero clearing is a line feed.
inline bool holds_line_feed(std::uint64_t raw) {
  constexpr std::uint64_t ones = key_mask / 0xFF;
  std::uint64_t x = raw ^ (ones * line_feed);
  return ((x - ones) & ~x & (ones << 7)) != 0;
}

// The state of one forward walk and the decisions it makes.
class analysis {
 public:
  analysis(file_io& file, const pass_options& options, label_plan* plan)
      : file_(file),
        plan_(plan),
        block_(std::clamp(options.block_size, min_block, max_block)),
        table_(std::max<std::size_t>(options.max_pending, 1)) {
#ifdef TAGSIFT_AVX2
    vector_screen_ = options.vector_code && have_avx2();
#endif
  }

  io_status run() {
    std::uint64_t n = 0;
    if (io_status st = file_.size(&n)) return st;
    plan_->length = n;
    if (!plan_->starred.reset(n / (label_width + 1) + 2)) return ENOMEM;
    if (n < label_width) return 0;  // not even one label field

    block_ = static_cast<std::size_t>(std::min<std::uint64_t>(block_, n));
    // Room for the window overlap, the padding byte and whole-word loads, rounded up to the
    // 64-byte steps of the line feed scan.
    buf_ = raw_array<unsigned char>(block_ + 128);
    candidates_ = raw_array<std::uint32_t>(block_ + 8);
    start_bits_ = raw_array<std::uint64_t>(block_ / 64 + 2);
    start_ordinals_ = raw_array<std::uint64_t>(block_);
    start_keys_ = raw_array<key_t>(block_);
    resolved_keys_ = raw_array<key_t>(block_);
    resolved_ordinals_ = raw_array<std::uint64_t>(block_);
    const std::uint64_t most_labels = n / (label_width + 1) + 1;
    if (!buf_ || !candidates_ || !start_bits_ || !start_ordinals_ || !start_keys_ ||
        !resolved_keys_ || !resolved_ordinals_ || !filter_.init(most_labels)) {
      return ENOMEM;
    }

    std::uint64_t start = 0, ordinal = 0;
    for (;;) {
      ++plan_->passes;
      if (io_status st = walk(start, ordinal)) return st;
      if (!left_out_) break;
      start = resume_start_;
      ordinal = resume_ordinal_;
    }
    return 0;
  }

 private:
  // Decides every labelled line from the one at `start` (whose ordinal is given) on, as far as
  // the table allows; sets left_out_ when lines were left for a further walk.
  io_status walk(std::uint64_t start, std::uint64_t ordinal) {
    const std::uint64_t n = plan_->length;
    // The last window starts label_width - 1 bytes before the end and ends in the padding byte.
    const std::uint64_t window_end = n - (label_width - 1) + 1;
    if (!first_walk()) {  // the first starts on fresh memory, which is clear
      table_.clear();
      filter_.clear();
    }
    left_out_ = false;
    bool at_line_start = true;
    for (std::uint64_t s = start; s < window_end;) {
      const std::uint64_t e = std::min<std::uint64_t>(s + block_, window_end);
      const std::size_t len = static_cast<std::size_t>(e - s);
      // The windows need label_width - 1 bytes past the block; the look at the window after a
      // line start, one more.
      const std::size_t data =
          static_cast<std::size_t>(std::min<std::uint64_t>(e + label_width, n) - s);
      unsigned char* buf = buf_.get();
      if (io_status st = read_exact(file_, s, buf, data)) return st;
      std::memset(buf + data, past_end, 128 - label_width);
      const bool zeros = std::memchr(buf, 0, data) != nullptr;

      starts_in_block_ = zeros ? find_labels<true>(buf, s, len, &at_line_start, &ordinal)
                               : find_labels<false>(buf, s, len, &at_line_start, &ordinal);
      const std::size_t candidates = zeros ? screen<true>(buf, len) : screen<false>(buf, len);
      if (zeros) {
        resolve<true>(buf, s, candidates);
      } else {
        resolve<false>(buf, s, candidates);
      }
      s = e;
    }
    return 0;
  }

  // Finds the labelled line starts among the block's first len offsets. A label that the very
  // next window repeats (six equal bytes, as in a line of six spaces) is decided at once; the
  // others are listed, and added to the filter so that it holds every label that a window of
  // this block might need.
  template <bool zeros>
  std::size_t find_labels(const unsigned char* buf, std::uint64_t s, std::size_t len,
                          bool* at_line_start, std::uint64_t* ordinal) {
    // Locals, so that the stores below need not be assumed to change them.
    const std::uint64_t label_end = plan_->length - label_width;  // the last possible line start
    std::uint64_t* __restrict const start_ordinal = start_ordinals_.get();
    key_t* __restrict const start_key = start_keys_.get();
    std::uint64_t* __restrict const start_bits = start_bits_.get();
    std::memset(start_bits, 0, (len / 64 + 1) * sizeof(std::uint64_t));
    const bool joining = !left_out_;
    const std::uint64_t first_ordinal = *ordinal;
    std::uint64_t next_ordinal = first_ordinal;
    std::uint64_t last_start = 0;
    std::size_t count = 0;
    bool next_is_start = false;
    auto label_line = [&](std::size_t i) {
      if (s + i > label_end) return;                             // the last line is too short
      if (holds_line_feed(load_le(buf + i) & key_mask)) return;  // a short line: no label field
      const std::uint64_t number = next_ordinal++;
      last_start = s + i;
      const key_t key = key_at<zeros>(buf + i);
      const bool repeated = key == key_at<zeros>(buf + i + 1);
      plan_->starred.set_if(number, repeated);
      // Listed either way, but kept only when undecided.
      start_ordinal[count] = number;
      start_key[count] = key;
      // Marked only while labels can still join the table; the others must not make their
      // windows look like candidates.
      start_bits[i >> 6] |= std::uint64_t{!repeated && joining} << (i & 63);
      count += !repeated;
    };
    if (*at_line_start) label_line(0);
    for (std::size_t w = 0; w < len; w += 64) {
      std::uint64_t bits = line_feed_bits(buf + w);
      while (bits != 0) {
        const std::size_t i = w + static_cast<std::size_t>(std::countr_zero(bits)) + 1;
        bits &= bits - 1;
        if (i >= len) {
          next_is_start = i == len;
          bits = 0;
          w = len;
          break;
        }
        label_line(i);
      }
    }
    *at_line_start = next_is_start;
    *ordinal = next_ordinal;
    if (first_walk() && next_ordinal != first_ordinal) {
      plan_->labelled_lines += next_ordinal - first_ordinal;
      plan_->last_label_start = last_start;
    }
    if (joining) {
      for (std::size_t k = 0; k < count; ++k) {
        if (k + prefetch_ahead < count) filter_.prefetch(start_key[k + prefetch_ahead]);
        filter_.add(start_key[k]);
      }
    }
    return count;
  }

  bool first_walk() const { return plan_->passes == 1; }

  // Lists the windows that the filter lets through. No branch depends on the data.
  template <bool zeros>
  std::size_t screen(const unsigned char* buf, std::size_t len) {
    std::uint32_t* out = candidates_.get();
    const std::uint64_t* start_bits = start_bits_.get();
    std::size_t count = 0;
    std::size_t p = 0;
#ifdef TAGSIFT_AVX2
    if (vector_screen_) p = screen_avx2<zeros>(buf, len, filter_, start_bits, out, &count);
#endif
    for (; p < len; ++p) {
      const std::uint32_t start = (start_bits[p >> 6] >> (p & 63)) & 1;
      out[count] = static_cast<std::uint32_t>(p) | start << start_flag_shift;
      count += filter_.may_hold(key_at<zeros>(buf + p)) | start;
    }
    return count;
  }

  // Replays the block in file order: each candidate window resolves the line waiting for it, and
  // a label joins the table after the window at its own line start has been looked up.
  template <bool zeros>
  void resolve(const unsigned char* buf, std::uint64_t s, std::size_t candidates) {
    constexpr std::size_t ahead = prefetch_ahead;
    const std::uint32_t* const cand = candidates_.get();
    const std::uint64_t* const start_ordinal = start_ordinals_.get();
    // Written here, read by nothing else in the loop.
    key_t* __restrict const resolved_key = resolved_keys_.get();
    std::uint64_t* __restrict const resolved_ordinal = resolved_ordinals_.get();
    std::size_t resolved = 0;
    std::size_t next_start = 0;
    for (std::size_t c = 0; c < ahead && c < candidates; ++c) {
      table_.prefetch(key_at<zeros>(buf + (cand[c] & offset_bits)));
    }
    // While the table has room for every label of the block, they join it without a branch.
    const bool room = !left_out_ && table_.make_room(starts_in_block_);
    for (std::size_t c = 0; c < candidates; ++c) {
      if (c + ahead < candidates) {
        table_.prefetch(key_at<zeros>(buf + (cand[c + ahead] & offset_bits)));
      }
      const std::size_t p = cand[c] & offset_bits;
      const bool start = cand[c] >> start_flag_shift;
      const key_t key = key_at<zeros>(buf + p);
      resolved_key[resolved] = key;
      resolved += table_.take(key, &resolved_ordinal[resolved]);
      if (room) {
        table_.insert_if(start, key, start_ordinal[next_start]);
      } else if (start) {
        add_line(key, s + p, start_ordinal[next_start]);
      }
      next_start += start;
    }
    // Resolved labels leave the filter, so that later blocks pass fewer windows.
    for (std::size_t k = 0; k < resolved; ++k) {
      if (k + ahead < resolved) filter_.prefetch(resolved_key[k + ahead]);
      plan_->starred.set(resolved_ordinal[k]);
      filter_.remove(resolved_key[k]);
    }
  }

  void add_line(key_t key, std::uint64_t offset, std::uint64_t ordinal) {
    if (!left_out_ && !table_.make_room(1)) {
      left_out_ = true;
      resume_start_ = offset;
      resume_ordinal_ = ordinal;
    }
    if (left_out_) return;
    table_.insert(key, ordinal);
  }

  file_io& file_;
  label_plan* plan_;
  std::size_t block_;  // windows looked at per read
  pending_table table_;
  label_filter filter_;
  std::unique_ptr<unsigned char[]> buf_;
  std::unique_ptr<std::uint32_t[]> candidates_;
  std::unique_ptr<std::uint64_t[]> start_bits_;         // the offsets of undecided labels as bits
  std::unique_ptr<std::uint64_t[]> start_ordinals_;     // their lines' ordinals
  std::unique_ptr<key_t[]> start_keys_;                 // and their labels
  std::unique_ptr<key_t[]> resolved_keys_;              // labels that found their recurrence
  std::unique_ptr<std::uint64_t[]> resolved_ordinals_;  // and their lines
  bool vector_screen_ = false;
  std::size_t starts_in_block_ = 0;
  bool left_out_ = false;
  std::uint64_t resume_start_ = 0;
  std::uint64_t resume_ordinal_ = 0;
};

io_status failed_read(write_report* report, io_status status) {
  report->read_failed = true;
  return status;
}

}  // namespace

io_status plan_labels(file_io& file, const pass_options& options, label_plan* plan) {
  *plan = label_plan{};
  return analysis(file, options, plan).run();
}

io_status write_labels(file_io& file, const label_plan& plan, const pass_options& options,
                       write_report* report) {
  *report = write_report{};
  const std::uint64_t n = plan.length;
  if (plan.labelled_lines == 0) return 0;
  const std::size_t block =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max(options.block_size, min_block), n));
  auto buf = raw_array<unsigned char>(block + 64);  // the line feed scan reads whole 64-byte steps
  if (!buf) return ENOMEM;

  // The star form of a label made of the file's last five bytes reaches one byte past the end.
  // Extending the file by that byte first means a full disk or a size limit fails before any
  // byte of the file has changed.
  const bool grows =
      plan.last_label_start + label_width == n && plan.starred.test(plan.labelled_lines - 1);
  if (grows) {
    unsigned char last;
    if (io_status st = read_exact(file, n - 1, &last, 1)) return failed_read(report, st);
    if (io_status st = file.write_at(n, &last, 1)) return st;
    report->changed = true;
  }

  std::uint64_t ordinal = 0;
  std::uint64_t line_number = 1;
  bool at_line_start = true;
  for (std::uint64_t s = 0; s < n;) {
    const std::uint64_t e = std::min<std::uint64_t>(s + block, n);
    const std::size_t len = static_cast<std::size_t>(e - s);
    unsigned char* b = buf.get();
    if (io_status st = read_exact(file, s, b, len)) return failed_read(report, st);
    std::size_t lo = len, hi = 0;
    auto changed = [&](std::size_t from, std::size_t to) {
      lo = std::min(lo, from);
      hi = std::max(hi, to);
    };
    // Writes the form of the line at i; false when its first six bytes straddle the block's end,
    // so that the next block must start with this line.
    auto rewrite = [&](std::size_t i) {
      if (i + label_width + 1 > len && e < n) return false;
      unsigned char* line = b + i;
      if (s + i + label_width > n) return true;
      // The forms are made in a word, byte 0 of the line lowest, and picked without a branch on
      // which form the line gets.
      const std::uint64_t word = load_le(line);
      if (holds_line_feed(word & key_mask)) return true;
      const bool starred = plan.starred.test(ordinal++);
      const std::uint64_t shifted = word << 8 | star;
      std::uint64_t form =
          starred ? (word & ~star_mask) | (shifted & star_mask) : (word & ~key_mask) | blank_key;
      // Rare, so tested in one branch (the byte after a label that ends the file is the
      // buffer's slack, read but not used).
      const bool at_end = s + i + label_width == n;
      if (starred & (at_end | (line[label_width] == line_feed))) {
        if (at_end) {
          // The growing line: its last label byte was written past the end above.
          form = (word & ~key_mask) | (shifted & key_mask);
        } else {
          form = word;  // no room for the star form
          if (report->unfit_stars++ == 0) report->first_unfit_line = line_number;
        }
      }
      if (form != word) {
        store_le(line, form);
        changed(i, std::min(i + label_width + 1, len));  // the last line may end with its label
      }
      return true;
    };

    std::uint64_t next = e;
    bool complete = !at_line_start || rewrite(0);
    at_line_start = false;
    for (std::size_t w = 0; complete && w < len; w += 64) {
      std::uint64_t bits = line_feed_bits(b + w);
      if (len - w < 64) bits &= (std::uint64_t{1} << (len - w)) - 1;
      while (bits != 0) {
        const std::size_t i = w + static_cast<std::size_t>(std::countr_zero(bits)) + 1;
        bits &= bits - 1;
        ++line_number;
        if (i == len) {
          at_line_start = true;
        } else if (!rewrite(i)) {
          next = s + i;
          at_line_start = true;
          complete = false;
          break;
        }
      }
    }
    if (lo < hi) {
      report->changed = true;
      if (io_status st = file.write_at(s + lo, b + lo, hi - lo)) return st;
    }
    s = next;
  }
  return 0;
}

std::uint64_t write_end(const label_plan& plan) {
  if (plan.labelled_lines == 0) return 0;
  const std::uint64_t n = plan.length;
  if (plan.last_label_start + label_width == n && plan.starred.test(plan.labelled_lines - 1)) {
    return n + 1;  // the growing star form
  }
  return std::min(plan.last_label_start + label_width + 1, n);
}

io_status label_pass(file_io& file, const pass_options& options, write_report* report) {
  label_plan plan;
  if (io_status st = plan_labels(file, options, &plan)) return st;
  return write_labels(file, plan, options, report);
}

}  // namespace tagsift
