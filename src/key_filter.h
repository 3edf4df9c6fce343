// The Bloom filter of waiting labels, and the hash that the portable and the vector screens both
// compute. Tested by key_filter_test.cpp and through the label pass.
//
// The invariant a screen relies on: a block may be screened only with a filter that holds every
// label still waiting when the block is reached. A resolved label left in it only lets a few more
// windows through (harmless); a label added too late hides the window that would star it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "buffers.h"
#include "label_bytes.h"

namespace tagsift::internal {

// The filter's hash, made of 32-bit multiplies so that eight windows can be hashed at once with
// vector instructions. The word of a key comes from the high bits of `of`, its three bits in
// that word from a second multiply.
struct filter_hash {
  static constexpr std::uint32_t k_low = 0x9E3779B1u;   // multiplies the first four bytes
  static constexpr std::uint32_t k_high = 0x85EBCA77u;  // multiplies the fifth
  static constexpr std::uint32_t k_bits = 0xC2B2AE3Du;  // mixes the hash once more for the bits
  static constexpr unsigned bit_shifts[3] = {27, 22, 17};

  static std::uint32_t of(label_key key) {
    return static_cast<std::uint32_t>(key) * k_low ^ static_cast<std::uint32_t>(key >> 32) * k_high;
  }
  // Three bits of the word, from the high bits of a second multiply, which mix best.
  static std::uint32_t mask(std::uint32_t h) {
    const std::uint32_t g = h * k_bits;
    return (1u << (g >> bit_shifts[0])) | (1u << ((g >> bit_shifts[1]) & 31)) |
           (1u << ((g >> bit_shifts[2]) & 31));
  }
};

// Bits of filter a key is given at least. With three bits a key in one 32-bit word, about one
// window in 100 that names no key then passes the filter (worked out for keys spread at random;
// one in 350 at twice the bits, which the rounding of a size up to a power of two may give):
// few enough that the lookups of such windows cost little beside the screen.
inline constexpr std::uint64_t filter_bits_a_key = 16;

// The word bits of a filter for `keys` keys: the fewest, from `least`, whose 32-bit words give
// each key filter_bits_a_key bits, but never more than `most`.
inline unsigned filter_word_bits(std::uint64_t keys, unsigned least, unsigned most) {
  unsigned bits = least;
  while (bits < most && (std::uint64_t{32} << bits) < keys * filter_bits_a_key) ++bits;
  return bits;
}

// A set of byte values: row h, bit l for the byte 16 * h + l.
using byte_set = std::array<std::uint16_t, 16>;

inline void add_to(byte_set* set, unsigned byte) {
  (*set)[byte >> 4] |= static_cast<std::uint16_t>(1u << (byte & 15));
}

// The bytes that a set of keys holds at each of the five key positions.
using position_sets = std::array<byte_set, label_width>;

// Adds the set of each position of from to that of to.
inline void add_sets(position_sets* to, const position_sets& from) {
  for (unsigned k = 0; k < label_width; ++k) {
    for (unsigned h = 0; h < 16; ++h) (*to)[k][h] |= from[k][h];
  }
}

// Keys from which add_key_bytes() marks their bytes as flags: making the sets from the flags
// takes some 2,500 steps.
inline constexpr std::size_t many_keys_as_flags = 256;

// Adds the bytes of `count` keys, key_at(k) for each k below it, to the sets of their positions.
// Setting the bits of a set one by one, each waits for the one before: the bytes of many keys
// are marked a flag each, stores that hang on no load, and the sets made from the flags.
template <typename KeyAt>
void add_key_bytes(std::size_t count, KeyAt key_at, position_sets* sets) {
  if (count < many_keys_as_flags) {
    for (std::size_t k = 0; k < count; ++k) {
      const label_key key = key_at(k);
      for (unsigned b = 0; b < label_width; ++b) add_to(&(*sets)[b], (key >> (8 * b)) & 0xFF);
    }
    return;
  }
  std::array<std::array<std::uint8_t, 256>, label_width> flags{};
  for (std::size_t k = 0; k < count; ++k) {
    const label_key key = key_at(k);
    for (unsigned b = 0; b < label_width; ++b) flags[b][(key >> (8 * b)) & 0xFF] = 1;
  }
  for (unsigned b = 0; b < label_width; ++b) {
    for (unsigned h = 0; h < 16; ++h) {
      unsigned row = 0;
      for (unsigned l = 0; l < 16; ++l) row |= unsigned{flags[b][16 * h + l]} << l;
      (*sets)[b][h] |= static_cast<std::uint16_t>(row);
    }
  }
}

// What a screen reads of a filter: the bit words, 2^word_bits of them indexed by the hash's high
// bits, and for each of the five key positions the set of the bytes that the keys hold there.
// No key holds a line feed, so the sets pass no window that crosses a line end; a key's bytes
// after a zero byte are zero, so in a block that holds a zero byte only the first set applies.
struct filter_view {
  const std::uint32_t* words = nullptr;
  unsigned word_bits = 0;
  std::array<byte_set, label_width> position_bytes{};
  unsigned positions = label_width;  // the sets screened: the first `positions` of them

  bool may_hold(label_key key) const {
    const std::uint32_t h = filter_hash::of(key);
    const std::uint32_t m = filter_hash::mask(h);
    return (words[h >> (32 - word_bits)] & m) == m;
  }
};

// A Bloom filter whose bits for a key all lie in one 32-bit word, and the set of the keys' first
// bytes. Keys are never taken out one by one: a per-bit count to do so would take 32 bytes a word,
// eight times the bits, and its updates missed the cache on every label added and resolved
// (doc/design.md). A walk instead empties the filter and adds the keys still waiting again once
// resolved keys crowd it (walker.cpp). Not safe for concurrent use.
class key_filter {
 public:
  static constexpr unsigned max_word_bits = 16;  // 65536 words: 256 KiB, well inside L2

  // Sized for up to `keys` keys at once, but never past 2^most_word_bits words, a size that
  // stays in cache. False when the memory cannot be had.
  bool init(memory_source& memory, std::uint64_t keys, unsigned most_word_bits = max_word_bits) {
    static_assert(bits_per_word == 32, "filter_word_bits sizes filters of 32-bit words");
    word_bits_ = filter_word_bits(keys, min_word_bits, most_word_bits);
    words_memory_ = memory.get(word_count() * sizeof(std::uint32_t), memory_use::at_random);
    words_ = words_memory_.as<std::uint32_t>();
    set_bits_ = 0;
    first_set_ = {};
    return words_ != nullptr;
  }
  void clear() {
    std::memset(words_, 0, word_count() * sizeof(std::uint32_t));
    set_bits_ = 0;
    first_set_ = {};
  }
  bool may_hold(label_key key) const {
    const std::uint32_t h = filter_hash::of(key);
    const std::uint32_t m = filter_hash::mask(h);
    return (words_[word(h)] & m) == m;
  }
  void add(label_key key) {
    set_bits_ += add_bits(key);
    add_to(&first_set_, key & 0xFF);
  }
  // Adds keys[0, count), each word fetched a few keys ahead.
  void add(const label_key* keys, std::size_t count) {
    if (count < many_keys) {
      for (std::size_t k = 0; k < count; ++k) add(keys[k]);
      return;
    }
    // The first bytes marked as flags, stores that hang on no load, and the set made from them
    // once: the bits of one row of the set, set key by key, would each wait for the one before.
    // Counted in a local: the stores to the words could otherwise be taken to change it.
    std::size_t set_bits = set_bits_;
    std::array<std::uint8_t, 256> firsts{};
    for (std::size_t k = 0; k < count; ++k) {
      if (k + prefetch_ahead < count) prefetch(keys[k + prefetch_ahead]);
      set_bits += add_bits(keys[k]);
      firsts[keys[k] & 0xFF] = 1;
    }
    set_bits_ = set_bits;
    for (unsigned h = 0; h < 16; ++h) {
      unsigned row = 0;
      for (unsigned l = 0; l < 16; ++l) row |= unsigned{firsts[16 * h + l]} << l;
      first_set_[h] |= static_cast<std::uint16_t>(row);
    }
  }
  // Whether more than a third of its bits are set: a window that names no key held then passes
  // about one time in 27 (one in 100 at the load it is sized for), and emptying it to add only
  // the keys still waiting is worth its cost.
  bool crowded() const { return 3 * set_bits_ > word_count() * bits_per_word; }
  // The first bytes of the keys held: row h, bit l for the byte 16 * h + l.
  const byte_set& first_bytes() const { return first_set_; }
  // Fetching a key's word early hides most of an add.
  void prefetch(label_key key) const { __builtin_prefetch(&words_[word(filter_hash::of(key))]); }
  // What a screen needs, valid until the filter next changes.
  // A walk screens by the first byte alone: its filter changes with every block, and keeping
  // the other positions' sets cost more than they saved (doc/design.md).
  filter_view view() const { return {words_, word_bits_, {first_set_}, 1}; }

 private:
  static constexpr unsigned bits_per_word = 32;
  static constexpr unsigned min_word_bits = 4;

  std::size_t word_count() const { return std::size_t{1} << word_bits_; }
  std::size_t word(std::uint32_t h) const { return h >> (32 - word_bits_); }
  // Keys an add() of several takes at least to mark their first bytes as flags.
  static constexpr std::size_t many_keys = 64;

  // Sets the key's bits; returns how many of them were clear.
  std::size_t add_bits(label_key key) {
    const std::uint32_t h = filter_hash::of(key);
    const std::uint32_t m = filter_hash::mask(h);
    std::uint32_t& w = words_[word(h)];
    const std::size_t fresh = bits_in(m & ~w);
    w |= m;
    return fresh;
  }
  // The bits set in x, in a few plain instructions: built for any x86-64, std::popcount is a
  // library call.
  static std::size_t bits_in(std::uint32_t x) {
    x -= (x >> 1) & 0x55555555u;
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return (x * 0x01010101u) >> 24;
  }

  unsigned word_bits_ = min_word_bits;
  zeroed_memory words_memory_;
  std::uint32_t* words_ = nullptr;
  std::size_t set_bits_ = 0;  // of the words
  byte_set first_set_{};
};

}  // namespace tagsift::internal

namespace tagsift::internal {

// A plain Bloom filter of the same shape, filled once by several threads at a time and then only
// read: the screen of the labels gathered from every chunk of the threaded stage. A key's word
// lies in the slice of the words that the top slice_bits bits of its hash pick, so threads
// that add keys of different slices never write the same word.
class shared_filter {
 public:
  static constexpr unsigned slice_bits = 6;

  // Sized for `keys` keys, at filter_bits_a_key bits a key or up to twice that, in at most 2^31
  // words. False when the memory cannot be had.
  bool init(memory_source& memory, std::uint64_t keys) {
    word_bits_ = filter_word_bits(keys, slice_bits, 31);
    // Its pages are first touched by the threads that add the keys of each slice: populated here,
    // by one thread, a large filter would cost about a second a GB of fresh memory.
    words_memory_ =
        memory.get((std::size_t{1} << word_bits_) * sizeof(std::uint32_t), memory_use::at_random);
    words_ = words_memory_.as<std::uint32_t>();
    return words_ != nullptr;
  }
  // Adds a key; safe while other threads add keys of other slices only. The bytes by position
  // are gathered by the caller.
  void add_in_slice(label_key key) {
    const std::uint32_t h = filter_hash::of(key);
    words_[h >> (32 - word_bits_)] |= filter_hash::mask(h);
  }
  filter_view view(const std::array<byte_set, label_width>& position_bytes) const {
    return {words_, word_bits_, position_bytes};
  }

 private:
  unsigned word_bits_ = 4;
  zeroed_memory words_memory_;
  std::uint32_t* words_ = nullptr;
};

}  // namespace tagsift::internal
