// The table of labels awaiting a recurrence: key to the ordinal of its line.
// Tested by pending_table_test.cpp (against a standard map) and through the label pass.
// Not safe for concurrent use.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "buffers.h"
#include "label_bytes.h"

namespace tagsift::internal {

// Buckets of four entries, one cache line each, so that a lookup reads one line and decides
// without a branch on the data. A bucket counts the entries that belong to it or to one before
// it but had to be stored further on; only while that count is not zero does a lookup go on to
// the next bucket. It grows by doubling up to a fixed count of entries.
class pending_table {
 public:
  // Takes the first 2^bits buckets: at most max_count entries, and never more than the passing
  // counts can hold. The table grows when more than `fill` of every 4 entries would be taken
  // (2: fast lookups; 3: less memory for more overflows, doc/design.md). False when the memory
  // cannot be had; no other call may then be made.
  bool init(memory_source& memory, std::size_t max_count, unsigned bits = first_bits,
            unsigned fill = 2) {
    memory_source_ = &memory;
    fill_ = std::clamp(fill, 1u, 3u);
    first_bits_ = std::clamp(bits, 1u, most_bits);
    max_count_ = std::min<std::size_t>(std::max<std::size_t>(max_count, 1),
                                       std::size_t{1} << (63 - entry_width));
    return grow_to(first_bits_);
  }

  // Drops every entry and gives back the memory behind them, keeping the table at its first
  // size. False when even that cannot be had.
  bool release() {
    if (bits_ == first_bits_) {  // nothing to give back
      clear();
      return true;
    }
    memory_ = zeroed_memory();
    buckets_ = nullptr;
    mask_ = 0;
    count_ = 0;
    return grow_to(first_bits_);
  }

  // The bytes the table would hold at once while make_room(more) made its room: the old and the
  // new buckets, when it would have to grow.
  std::size_t bytes_after(std::size_t more) const {
    if (holds(count_ + more)) return bytes();
    return bytes() + (std::size_t{1} << bits_to_hold(count_ + more)) * sizeof(bucket);
  }

  // Whether `more` entries fit, growing the table if need be. False at the limit or when memory
  // for a larger table cannot be had.
  bool make_room(std::size_t more) {
    if (more > max_count_ - count_) return false;
    if (holds(count_ + more)) return true;
    // One step to the size needed, however far it is: every growth moves every entry.
    return grow_to(bits_to_hold(count_ + more));
  }
  // insert(key, ordinal) when `really`; otherwise nothing. Needs make_room() for the entry.
  void insert_if(bool really, label_key key, std::uint64_t ordinal) {
    insert_if_at(really, home(key), key, ordinal);
  }
  // insert_if(really, key, ordinal) for a key whose home_of() is `at`, at the table's present
  // size: a lookup and an insert of one key find its home once.
  void insert_if_at(bool really, std::size_t at, label_key key, std::uint64_t ordinal) {
    bucket& bk = really ? buckets_[at] : spare_;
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
  void insert(label_key key, std::uint64_t ordinal) {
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
  bool take(label_key key, std::uint64_t* ordinal) { return take_at(home(key), key, ordinal); }
  // take(key, ordinal) for a key whose home_of() is `start`, at the table's present size.
  bool take_at(std::size_t start, label_key key, std::uint64_t* ordinal) {
    if (count_ == 0) return false;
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
  // The ordinal stored for key, if it is present; returns whether it was. Changes nothing, so
  // threads may look up at once while none changes the table.
  bool find(label_key key, std::uint64_t* ordinal) const {
    for (std::size_t b = home(key);; b = (b + 1) & mask_) {
      const bucket& bk = buckets_[b];
      const unsigned found = matches(bk, key + 1);
      if (found != 0) {
        *ordinal = bk.ordinal[std::countr_zero(found)];
        return true;
      }
      if (bk.stored[0] < passed_one) return false;
    }
  }
  // Stores ordinal for key; returns whether the key was present already, with the ordinal it
  // had in *old. Needs make_room() for the entry.
  bool exchange(label_key key, std::uint64_t ordinal, std::uint64_t* old) {
    for (std::size_t b = home(key);; b = (b + 1) & mask_) {
      bucket& bk = buckets_[b];
      const unsigned found = matches(bk, key + 1);
      if (found != 0) {
        const unsigned j = static_cast<unsigned>(std::countr_zero(found));
        *old = bk.ordinal[j];
        bk.ordinal[j] = ordinal;
        return true;
      }
      if (bk.stored[0] < passed_one) break;
    }
    insert(key, ordinal);
    return false;
  }
  // Calls visit(key, ordinal) for every entry, in no particular order.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t b = 0; b <= mask_; ++b) {
      for (unsigned j = 0; j < ways; ++j) {
        const std::uint64_t stored = buckets_[b].stored[j] & entry_bits;
        if (stored != 0) visit(stored - 1, buckets_[b].ordinal[j]);
      }
    }
  }
  // Bytes of memory the table holds.
  std::size_t bytes() const { return (mask_ + 1) * sizeof(bucket); }
  void prefetch(label_key key) const { __builtin_prefetch(&buckets_[home(key)]); }
  // The bucket where the lookups of key start at the table's present size: keys that share it
  // are stored side by side, and past it once it is full. For tests of such keys.
  std::size_t home_of(label_key key) const { return home(key); }
  void clear() {
    std::memset(static_cast<void*>(buckets_), 0, (mask_ + 1) * sizeof(bucket));
    count_ = 0;
  }
  std::size_t size() const { return count_; }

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
  // The table counts its buckets, entries and bytes in size_t: 2^most_bits buckets of 64 bytes
  // are 2^63 bytes, the most a 64-bit size_t counts with room to add the old table beside the
  // new while it grows. Past that, a table's bytes would wrap to a small size.
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "the table needs a 64-bit size_t");
  static constexpr unsigned most_bits = 63 - std::countr_zero(sizeof(bucket));
  // Bit j set where entry j holds `stored` (0: where it is free). Two entries at a time where
  // SSE2 is there: a lookup and an insert each look at a bucket once, and the four compares one
  // by one took a quarter of a walk's lookups.
  static unsigned matches(const bucket& bk, std::uint64_t stored) {
#if defined(__SSE2__)
    const __m128i bits = _mm_set1_epi64x(static_cast<long long>(entry_bits));
    const __m128i want = _mm_set1_epi64x(static_cast<long long>(stored));
    const __m128i* const at = reinterpret_cast<const __m128i*>(bk.stored);
    __m128i low = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(at), bits), want);
    __m128i high = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(at + 1), bits), want);
    // An entry matches where both its 32-bit halves do.
    low = _mm_and_si128(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(2, 3, 0, 1)));
    high = _mm_and_si128(high, _mm_shuffle_epi32(high, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<unsigned>(_mm_movemask_pd(_mm_castsi128_pd(low)) |
                                 _mm_movemask_pd(_mm_castsi128_pd(high)) << 2);
#else
    unsigned m = 0;
    for (unsigned j = 0; j < ways; ++j) m |= unsigned{(bk.stored[j] & entry_bits) == stored} << j;
    return m;
#endif
  }
  // Whether the table holds `entries` with no more than fill_ of every 4 entries taken: of
  // its mask_ + 1 buckets of 4, fill_ * (mask_ + 1) entries. No more than 3 * 2^most_bits.
  bool holds(std::size_t entries) const {
    static_assert(ways == 4, "fill_ counts the entries taken of a bucket's four");
    return entries <= fill_ * (mask_ + 1);
  }
  // The fewest bits past the present ones of a table that holds `entries`: one step of growth
  // to the size needed. Past most_bits (which grow_to refuses) only from most_bits itself.
  unsigned bits_to_hold(std::size_t entries) const {
    unsigned bits = bits_ + 1;
    while (bits < most_bits && (std::size_t{fill_} << bits) < entries) ++bits;
    return bits;
  }
  std::size_t home(label_key key) const {
    return static_cast<std::size_t>(((key ^ (key >> 21)) * 0xD6E8FEB86659FD93ull) >> shift_);
  }
  // Moves every entry into a table of 2^bits buckets; false, with the table as it was, when the
  // memory cannot be had.
  bool grow_to(unsigned bits);

 public:
  static constexpr unsigned first_bits = 10;
  // The bytes of one bucket, the unit of its memory.
  static constexpr std::size_t bucket_bytes = sizeof(bucket);

 private:
  memory_source* memory_source_ = nullptr;
  std::size_t max_count_ = 1;
  unsigned fill_ = 2;  // of every 4 entries, at most this many are taken
  unsigned first_bits_ = first_bits;
  zeroed_memory memory_;
  bucket* buckets_ = nullptr;
  bucket spare_{};  // where insert_if puts what it does not insert
  std::size_t mask_ = 0;
  unsigned bits_ = 0;   // log2 of the bucket count, at most most_bits once initialised
  unsigned shift_ = 0;  // 64 - bits_
  // Of a type that the stores to the buckets and to a walk's lists cannot be taken to change,
  // so that a replay keeps it in a register: the table holds at most 2^22 entries.
  std::uint32_t count_ = 0;
  static_assert((std::uint64_t{1} << (63 - entry_width)) <= UINT32_MAX);
};

}  // namespace tagsift::internal
