// The region that holds a round's union: one mapping of entries, split into partitions by the
// top bits of the label hash, each a table of linear probing with the capacity its own labels
// call for. Tested by union_region_test.cpp against a plain map, and through the threaded pass.
//
// An entry holds what its partition does not imply of its key: the hash bits below the
// partition's and the fifth byte (its tag). The hash is a bijection of the first four bytes once
// the fifth is known, so those give the key back. Beside them it holds a line reference: in 8-byte
// entries as many bits as fit (narrow_entry), in 16-byte ones a whole word (wide_entry). A
// partition is at most four fifths full; the region grows only between merges, into a new
// mapping that the threads fill run by run of partitions, each run's old pages given back as it
// is moved, so that the old region and the new are not both held whole.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "buffers.h"
#include "key_filter.h"
#include "label_bytes.h"

namespace tagsift::internal {

// The hash partitions: the top bits of the hash, which rounds and the screen's slices follow.
inline constexpr unsigned hash_partition_bits = 10;
// The hash bits below a hash partition's, and what an entry holds of a key (its tag): those, then
// the fifth byte.
inline constexpr unsigned hash_below_bits = 32 - hash_partition_bits;
inline constexpr unsigned tag_bits = hash_below_bits + 8;
inline constexpr std::uint64_t tag_mask = (std::uint64_t{1} << tag_bits) - 1;
// The region's partitions: each hash partition split by the top bits of its tags' mix, so that a
// listing whose labels share the top bits of their hash still spreads over several partitions,
// which threads merge side by side.
inline constexpr unsigned split_bits = 4;
inline constexpr unsigned region_partition_bits = hash_partition_bits + split_bits;
inline constexpr unsigned region_partitions = 1u << region_partition_bits;
// The most distinct keys a partition can hold: every tag of its hash partition once.
inline constexpr std::uint64_t most_partition_keys = std::uint64_t{1} << tag_bits;

// The tag of key, whose hash is h.
inline std::uint64_t tag_of(label_key key, std::uint32_t h) {
  return std::uint64_t{h & ((1u << hash_below_bits) - 1)} << 8 | (key >> 32 & 0xFF);
}
// A tag's bits mixed: the top ones pick its partition within the hash partition, the next ones
// its home there.
inline std::uint64_t tag_mix(std::uint64_t tag) { return tag * 0x9E3779B97F4A7C15ull; }

// The region partition of a key whose hash is h and tag `tag`, and the hash partition of region
// partition p.
inline unsigned region_partition_of(std::uint32_t h, std::uint64_t tag) {
  return (h >> hash_below_bits) << split_bits |
         static_cast<unsigned>(tag_mix(tag) >> (64 - split_bits));
}
inline unsigned hash_partition_of(unsigned p) { return p >> split_bits; }

// The key of region partition p whose tag is `tag`.
inline label_key key_of_tag(unsigned p, std::uint64_t tag) {
  constexpr std::uint32_t inverse_k_low = [] {
    std::uint32_t x = filter_hash::k_low;  // Newton's iteration: each step doubles the good bits
    for (int i = 0; i < 5; ++i) x *= 2 - filter_hash::k_low * x;
    return x;
  }();
  static_assert(inverse_k_low * filter_hash::k_low == 1);
  const std::uint32_t fifth = static_cast<std::uint32_t>(tag & 0xFF);
  const std::uint32_t h =
      hash_partition_of(p) << hash_below_bits | static_cast<std::uint32_t>(tag >> 8);
  const std::uint32_t low = (h ^ fifth * filter_hash::k_high) * inverse_k_low;
  return label_key{low} | label_key{fifth} << 32;
}

// 8 bytes: a present bit, the line reference, the tag.
struct narrow_entry {
  static constexpr unsigned most_ref_bits = 63 - tag_bits;
  static constexpr std::uint64_t present_bit = std::uint64_t{1} << 63;
  std::uint64_t word;

  bool present() const { return word & present_bit; }
  bool holds(std::uint64_t tag) const {
    return (word & (present_bit | tag_mask)) == (present_bit | tag);
  }
  std::uint64_t tag() const { return word & tag_mask; }
  std::uint64_t ref() const { return (word & ~present_bit) >> tag_bits; }
  void set(std::uint64_t tag, std::uint64_t ref) { word = present_bit | ref << tag_bits | tag; }
  void set_ref(std::uint64_t ref) { word = (word & (present_bit | tag_mask)) | ref << tag_bits; }
};

// 16 bytes: a present bit and the tag, and a whole word of line reference.
struct wide_entry {
  static constexpr unsigned most_ref_bits = 64;
  static constexpr std::uint64_t present_bit = std::uint64_t{1} << 63;
  std::uint64_t word;
  std::uint64_t line;

  bool present() const { return word & present_bit; }
  bool holds(std::uint64_t tag) const { return word == (present_bit | tag); }
  std::uint64_t tag() const { return word & tag_mask; }
  std::uint64_t ref() const { return line; }
  void set(std::uint64_t tag, std::uint64_t ref) {
    word = present_bit | tag;
    line = ref;
  }
  void set_ref(std::uint64_t ref) { line = ref; }
};

// The partitions side by side in one mapping. Partition p is written only by the one thread
// that merges or moves it, and read by any between the merges.
template <typename Entry>
class union_region {
 public:
  using entry = Entry;
  // The most entries a partition may have: a home is taken from 32 bits of the tag's mix.
  static constexpr std::uint64_t most_capacity = std::uint64_t{1} << 32;

  // A partition is at most load_parts / load_whole full. Four fifths: the region takes 10 bytes
  // a label of 8-byte entries at its fullest rather than 10.7 at three quarters, and the merge
  // and the screen, whose cost is the first load of an entry's line, were measured no slower.
  static constexpr std::uint64_t load_parts = 4, load_whole = 5;
  // The capacity that holds `labels` at that load, at least one entry more, so that a lookup
  // always meets a free one.
  static std::uint64_t capacity_for(std::uint64_t labels) {
    return std::max<std::uint64_t>((load_whole * labels + load_parts - 1) / load_parts, labels + 1);
  }
  // The most labels a partition of `capacity` entries may hold.
  static std::uint64_t room_of(std::uint64_t capacity) {
    return capacity == 0 ? 0 : std::min(capacity - 1, load_parts * capacity / load_whole);
  }

  // Takes the partitions' table, every partition empty. False when the memory cannot be had;
  // no other call but clear() may then be made.
  bool init(memory_source& memory) {
    parts_ = mem_array<partition>(memory, region_partitions);
    old_parts_ = mem_array<partition>(memory, region_partitions);
    return parts_ && old_parts_;
  }
  // Between phases: empties every partition, giving the memory back.
  void clear() {
    memory_ = zeroed_memory();
    old_memory_ = zeroed_memory();
    entries_ = old_entries_ = nullptr;
    total_ = 0;
    if (!parts_ || !old_parts_) return;
    for (unsigned p = used_first_; p < used_end_; ++p) parts_[p] = {};
    for (unsigned p = old_first_; p < old_end_; ++p) old_parts_[p] = {};
    used_first_ = used_end_ = old_first_ = old_end_ = 0;
  }

  std::uint64_t size(unsigned p) const { return parts_[p].count; }
  std::uint64_t capacity(unsigned p) const { return parts_[p].capacity; }
  std::uint64_t room(unsigned p) const { return room_of(parts_[p].capacity); }
  // Bytes of the region, and of one that holds capacities[p] entries in each partition p of
  // [first, end) and none in the others.
  std::uint64_t bytes() const { return total_ * sizeof(Entry); }
  static std::uint64_t bytes_of(const std::uint64_t* capacities, unsigned first = 0,
                                unsigned end = region_partitions) {
    std::uint64_t total = 0;
    for (unsigned p = first; p < end; ++p) total += capacities[p];
    return total * sizeof(Entry);
  }

  // Between phases: takes a new region of capacities[p] entries for each partition p of
  // [first, end), each at least capacity_for its labels and at most most_capacity, and none for
  // the others, whose labels it drops; keeps the old one for move_in(), whose threads take the
  // new one's pages. False, with the region as it was, when the memory
  // cannot be had. Costs as many steps as the partitions of this and the last growth: a round of a
  // narrow range goes over few.
  bool grow(memory_source& memory, const std::uint64_t* capacities, unsigned first = 0,
            unsigned end = region_partitions) {
    assert(old_first_ == old_end_ && "a growth before the last one's old region was dropped");
    std::uint64_t total = 0;
    for (unsigned p = first; p < end; ++p) total += capacities[p];
    zeroed_memory fresh = memory.get(total * sizeof(Entry), memory_use::at_random);
    if (!fresh) return false;
    old_memory_ = std::move(memory_);
    memory_ = std::move(fresh);
    old_entries_ = entries_;
    entries_ = memory_.as<Entry>();
    total_ = total;
    for (unsigned p = used_first_; p < used_end_; ++p) {
      old_parts_[p] = parts_[p];
      parts_[p] = {};
    }
    old_first_ = used_first_;
    old_end_ = used_end_;
    std::uint64_t base = 0;
    for (unsigned p = first; p < end; ++p) {
      parts_[p] = {base, capacities[p], 0};
      base += capacities[p];
    }
    used_first_ = first;
    used_end_ = end;
    return true;
  }
  // Phase, after grow(): moves the entries of partitions [first, end) from the old region into
  // the new one, taking the pages of their new entries first and giving back the whole pages of
  // their old ones after, so that the old region and the new are not both held at the peak of a
  // growth. Safe while other threads move other runs: a page that two runs share is given back
  // with the rest of the old region.
  void move_in(unsigned first, unsigned end) {
    // The runs' entries lie side by side in partition order, in the new region and the old.
    std::uint64_t new_begin = ~std::uint64_t{0}, new_end = 0;
    for (unsigned p = first; p < end; ++p) {
      if (parts_[p].capacity == 0) continue;
      new_begin = std::min(new_begin, parts_[p].base);
      new_end = std::max(new_end, parts_[p].base + parts_[p].capacity);
    }
    if (new_end > new_begin) {
      touch_share(entries_ + new_begin, (new_end - new_begin) * sizeof(Entry), 0, 1);
    }
    std::uint64_t old_begin = ~std::uint64_t{0}, old_end = 0;
    for (unsigned p = first; p < end; ++p) {
      const partition& from = old_parts_[p];
      const Entry* const old = old_entries_ + from.base;
      for (std::uint64_t i = 0; i < from.capacity; ++i) {
        if (old[i].present()) place(p, old[i]);
      }
      parts_[p].count = from.count;
      if (from.capacity != 0) {
        old_begin = std::min(old_begin, from.base);
        old_end = std::max(old_end, from.base + from.capacity);
      }
    }
    if (old_end > old_begin) {
      give_back_pages(old_entries_ + old_begin, (old_end - old_begin) * sizeof(Entry));
    }
  }
  void move_in(unsigned p) { move_in(p, p + 1); }
  // Between phases, after every partition is moved: gives the old region back.
  void drop_old() {
    old_memory_ = zeroed_memory();
    old_entries_ = nullptr;
    for (unsigned p = old_first_; p < old_end_; ++p) old_parts_[p] = {};
    old_first_ = old_end_ = 0;
  }

  // Stores ref for tag in partition p; returns whether the tag was present already, with the
  // reference it had in *old. Needs room for one more entry in p.
  bool exchange(unsigned p, std::uint64_t tag, std::uint64_t ref, std::uint64_t* old) {
    partition& part = parts_[p];
    Entry* const e = entries_ + part.base;
    for (std::uint64_t i = home(tag, part.capacity);;) {
      Entry& x = e[i];
      if (!x.present()) {
        assert(part.count < room_of(part.capacity) && "a merge without room for its labels");
        x.set(tag, ref);
        ++part.count;
        return false;
      }
      if (x.holds(tag)) {
        *old = x.ref();
        x.set_ref(ref);
        return true;
      }
      if (++i == part.capacity) i = 0;
    }
  }
  // The reference stored for tag in partition p, if present; returns whether it was. Changes
  // nothing: threads may look up at once while none changes the region.
  bool find(unsigned p, std::uint64_t tag, std::uint64_t* ref) const {
    const partition& part = parts_[p];
    if (part.capacity == 0) return false;
    const Entry* const e = entries_ + part.base;
    for (std::uint64_t i = home(tag, part.capacity);;) {
      const Entry& x = e[i];
      if (x.holds(tag)) {
        *ref = x.ref();
        return true;
      }
      if (!x.present()) return false;
      if (++i == part.capacity) i = 0;
    }
  }
  void prefetch(unsigned p, std::uint64_t tag) const {
    const partition& part = parts_[p];
    __builtin_prefetch(entries_ + part.base + home(tag, part.capacity));
  }
  // Calls visit(tag, ref) for every entry of partition p, in no particular order.
  template <typename Visit>
  void for_each(unsigned p, Visit&& visit) const {
    const partition& part = parts_[p];
    const Entry* const e = entries_ + part.base;
    for (std::uint64_t i = 0; i < part.capacity; ++i) {
      if (e[i].present()) visit(e[i].tag(), e[i].ref());
    }
  }
  // Drops the entries of partition p whose tag is `limit` or more, calling dropped(ref) with the
  // reference of each; needs no memory.
  void keep_below(unsigned p, std::uint64_t limit) {
    keep_below(p, limit, [](std::uint64_t) {});
  }
  template <typename Dropped>
  void keep_below(unsigned p, std::uint64_t limit, Dropped&& dropped) {
    partition& part = parts_[p];
    Entry* const e = entries_ + part.base;
    // A slot free before any drop: no probe path crosses it, so every entry's home lies between
    // it and the entry, going around. One emptied by a drop will not do: a path may cross it.
    // A partition of entries always has one, since it holds at most capacity - 1.
    std::uint64_t free = part.capacity;
    for (std::uint64_t i = 0; i < part.capacity; ++i) {
      if (!e[i].present()) {
        free = i;
      } else if (e[i].tag() >= limit) {
        dropped(e[i].ref());
        e[i] = Entry{};
        --part.count;
      }
    }
    if (free == part.capacity) return;  // no entries
    // Every entry after that slot, in order around, placed again from its home: it lands at or
    // before where it was, over slots that stay full, so no lookup then meets a gap before it.
    for (std::uint64_t k = 1; k < part.capacity; ++k) {
      const std::uint64_t i = (free + k) % part.capacity;
      if (!e[i].present()) continue;
      const Entry moved = e[i];
      e[i] = Entry{};
      place(p, moved);
    }
  }

 private:
  struct partition {
    std::uint64_t base = 0;      // its first entry in the region
    std::uint64_t capacity = 0;  // entries
    std::uint64_t count = 0;     // held
  };

  // From the tag's mix below the bits that pick the partition: a listing may crowd its labels
  // into a narrow range of hashes, whose homes would otherwise run together into one long probe.
  // Needs capacity <= most_capacity.
  static std::uint64_t home(std::uint64_t tag, std::uint64_t capacity) {
    return (tag_mix(tag) << split_bits >> 32) * capacity >> 32;
  }
  // Puts an entry known to be absent in the first free place from its home.
  void place(unsigned p, const Entry& entry) {
    const partition& part = parts_[p];
    Entry* const e = entries_ + part.base;
    std::uint64_t i = home(entry.tag(), part.capacity);
    while (e[i].present()) {
      if (++i == part.capacity) i = 0;
    }
    e[i] = entry;
  }

  zeroed_memory memory_, old_memory_;
  Entry* entries_ = nullptr;
  Entry* old_entries_ = nullptr;
  std::uint64_t total_ = 0;  // entries of the region
  // The partitions of the region in use and of the old one while it grows; outside
  // [used_first_, used_end_) and [old_first_, old_end_) every one is empty.
  mem_array<partition> parts_, old_parts_;
  unsigned used_first_ = 0, used_end_ = 0, old_first_ = 0, old_end_ = 0;
};

}  // namespace tagsift::internal
