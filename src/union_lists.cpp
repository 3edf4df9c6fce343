// The waiting lists of a wave's chunks: each thread's collector and the pieces of its lists.
#include "union_lists.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "invariant.h"

namespace tagsift::internal {
namespace {

// The least piece of a thread's lists, in labels: 512 KiB, about the waiting labels of one
// chunk of labels that never recur, so that a small file's lists take one piece and little
// memory beyond them.
constexpr std::size_t least_piece = std::size_t{1} << 16;

}  // namespace

bool waiting_lists::collector::take(const pending_table& table) {
  table.for_each([&](label_key key, std::uint64_t ordinal) {
    const std::uint32_t h = spread(key);
    if (!range.holds(h)) return;
    // A chunk's waiting labels are lines of it, so they never outnumber its lines.
    TAGSIFT_INVARIANT(count < capacity);
    const unsigned p = region_partition_of(h, tag_of(key, h));
    entries[count] = listed(key, ordinal);
    partitions[count++] = static_cast<std::uint16_t>(p);
    ++counts[p];
  });
  return true;
}

bool waiting_lists::collector::take_in_order(const label_key* keys, const std::uint64_t* ordinals,
                                             std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    // Every label is a line of the chunk, and those never outnumber the capacity.
    TAGSIFT_INVARIANT(count < capacity);
    const std::uint32_t h = spread(keys[k]);
    const bool held = range.holds(h);
    const unsigned p = region_partition_of(h, tag_of(keys[k], h));
    entries[count] = listed(keys[k], ordinals[k]);
    partitions[count] = static_cast<std::uint16_t>(p);
    counts[p] += held;
    count += held;
  }
  return true;
}

void waiting_lists::collector::empty() {
  if (count != 0) std::memset(counts, 0, region_partitions * sizeof(std::uint32_t));
  count = 0;
}

// A piece sized to what a wave filed holds an eighth more, since a thread's share of the next
// wave's labels varies with the chunks it is handed; its pages are taken only as they are written.
constexpr std::size_t filed_slack_share = 8;

std::uint64_t* waiting_lists::arena::take(memory_source& memory, std::size_t count) {
  if (wanted != 0) {
    // The last wave's pieces given back before the one that replaces them is taken.
    const std::size_t size = std::max({wanted, count, least_piece});
    release();
    zeroed_memory piece = memory.get(size * sizeof(std::uint64_t));
    if (!piece) return nullptr;
    free = piece.as<std::uint64_t>();
    left = size;
    bytes = size * sizeof(std::uint64_t);
    sizes[0] = size;
    pieces[0] = std::move(piece);
    used = 1;
    current = 0;
  }
  filed += count;
  while (left < count) {
    if (used != 0 && current + 1 < used) {  // a piece of an earlier wave
      ++current;
      free = pieces[current].as<std::uint64_t>();
      left = sizes[current];
      continue;
    }
    if (used == most_pieces) return nullptr;
    // Each piece at least half of those before it, so that a few pieces hold any wave.
    const std::size_t size =
        std::max({count, least_piece, static_cast<std::size_t>(bytes / sizeof(std::uint64_t) / 2)});
    zeroed_memory piece = memory.get(size * sizeof(std::uint64_t));
    if (!piece) return nullptr;
    free = piece.as<std::uint64_t>();
    left = size;
    bytes += size * sizeof(std::uint64_t);
    sizes[used] = size;
    pieces[used] = std::move(piece);
    current = used++;
  }
  std::uint64_t* out = free;
  free += count;
  left -= count;
  return out;
}

void waiting_lists::arena::reuse() {
  wanted = used > 1 ? filed + filed / filed_slack_share : 0;
  filed = 0;
  current = 0;
  free = used == 0 ? nullptr : pieces[0].as<std::uint64_t>();
  left = used == 0 ? 0 : sizes[0];
}

void waiting_lists::arena::release() {
  for (unsigned k = 0; k < used; ++k) pieces[k] = zeroed_memory();
  used = current = 0;
  free = nullptr;
  left = 0;
  bytes = 0;
  filed = wanted = 0;
}

void waiting_lists::release() {
  for (arena& a : arenas_) a.release();
  for (collector& c : collectors_) {
    c.counts = nullptr;
    c.count = 0;
  }
  lists_ = mem_array<std::uint64_t*>();
  offsets_ = mem_array<std::uint32_t>();
  slots_ = slot_room_ = 0;
}

bool waiting_lists::init(memory_source& memory, std::size_t most_slots, unsigned threads,
                         std::size_t labels_a_chunk) {
  memory_ = &memory;
  most_slots_ = most_slots;
  slots_ = slot_room_ = 0;
  collectors_.resize(threads);
  arenas_.resize(threads);
  for (collector& c : collectors_) {
    c.entries = mem_array<std::uint64_t>(memory, labels_a_chunk);
    c.partitions = mem_array<std::uint16_t>(memory, labels_a_chunk);
    c.filed = mem_array<std::uint32_t>(memory, region_partitions);
    c.capacity = labels_a_chunk;
    if (!c.entries || !c.partitions || !c.filed) return false;
  }
  return true;
}

std::size_t waiting_lists::most_wave_slots() const {
  const std::size_t capacity =
      collectors_.empty() ? 1 : std::max<std::size_t>(collectors_[0].capacity, 1);
  return std::max<std::size_t>(std::numeric_limits<std::uint32_t>::max() / capacity, 1);
}

bool waiting_lists::start(hash_range range, std::size_t slots) {
  if (slots > most_slots_) return false;
  TAGSIFT_INVARIANT(slots <= most_wave_slots());
  if (slots > slot_room_) {
    // The old slots given back first, so that the two are never held at once.
    lists_ = mem_array<std::uint64_t*>();
    offsets_ = mem_array<std::uint32_t>();
    key_bytes_ = mem_array<position_sets>();
    slots_ = slot_room_ = 0;
    lists_ = mem_array<std::uint64_t*>(*memory_, slots);
    offsets_ = mem_array<std::uint32_t>(*memory_, slots * (region_partitions + 1));
    key_bytes_ = mem_array<position_sets>(*memory_, slots);
    if (!lists_ || !offsets_ || !key_bytes_) return false;
    slot_room_ = slots;
  }
  slots_ = slots;
  // A new wave: every thread's counts of the last one stop counting, and each thread empties its
  // own as it files its first list of this one. Every slot's offsets are written as it is filed.
  ++wave_;
  range_ = range;
  for (arena& a : arenas_) a.reuse();
  for (collector& c : collectors_) {
    c.range = range;
    c.counts = nullptr;  // the slots' offsets may have been taken anew
    c.count = 0;
  }
  if (slots_ == 0) return true;
  std::memset(static_cast<void*>(lists_.get()), 0, slots_ * sizeof(std::uint64_t*));
  std::memset(static_cast<void*>(key_bytes_.get()), 0, slots_ * sizeof(position_sets));
  return true;
}

waiting_sink& waiting_lists::sink(unsigned worker, std::size_t slot) {
  collector& c = collectors_[worker];
  c.counts = &offsets_[slot * (region_partitions + 1)];
  std::memset(c.counts, 0, (region_partitions + 1) * sizeof(std::uint32_t));
  c.count = 0;
  return c;
}

bool waiting_lists::file_list(unsigned worker, std::size_t slot) {
  collector& taken = collectors_[worker];
  const std::size_t count = taken.count;
  const std::uint64_t* const entries = taken.entries.get();
  const std::uint16_t* const partitions = taken.partitions.get();
  // Sorted by partition, keeping the order within each: the partitions' counts, taken with the
  // labels into the slot's offsets, made the offsets where each partition's labels go.
  std::uint32_t* const offsets = &offsets_[slot * (region_partitions + 1)];
  TAGSIFT_INVARIANT(taken.counts == offsets);
  std::uint64_t* const list = count == 0 ? nullptr : arenas_[worker].take(*memory_, count);
  if (count != 0 && !list) {
    taken.empty();
    return false;
  }
  std::uint32_t* const filed = taken.filed.get();
  if (taken.wave != wave_) {
    // Only the partitions that the range meets are counted, and read.
    const unsigned first = range_.first_met(), end = range_.end_met();
    std::memset(filed + first, 0, (end - first) * sizeof(std::uint32_t));
    taken.wave = wave_;
    taken.filed_labels = 0;
  }
  taken.filed_labels += count;
  if (count < few_labels) {
    // Only the partitions that got labels, marked as they are found, then in order; the offsets
    // between them filled at once.
    constexpr std::uint32_t found = std::uint32_t{1} << 31;
    std::size_t touched = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint16_t p = partitions[k];
      if ((offsets[p] & found) == 0) taken.touched[touched++] = p;
      offsets[p] |= found;
    }
    std::sort(taken.touched.begin(), taken.touched.begin() + touched);
    std::uint32_t at = 0;
    unsigned filled = 0;  // offsets below it are written
    for (std::size_t i = 0; i < touched; ++i) {
      const unsigned p = taken.touched[i];
      const std::uint32_t n = offsets[p] & ~found;
      std::fill(offsets + filled, offsets + p, at);
      offsets[p] = at;
      taken.touched_counts[i] = n;
      filed[p] += n;
      at += n;
      filled = p + 1;
    }
    std::fill(offsets + filled, offsets + region_partitions + 1, at);
    // Each partition's offset moves to its end as its labels are placed, and back.
    for (std::size_t k = 0; k < count; ++k) list[offsets[partitions[k]]++] = entries[k];
    for (std::size_t i = 0; i < touched; ++i) offsets[taken.touched[i]] -= taken.touched_counts[i];
  } else {
    std::uint32_t at = 0;
    for (unsigned p = 0; p < region_partitions; ++p) {
      const std::uint32_t n = offsets[p];
      offsets[p] = at;
      filed[p] += n;
      at += n;
    }
    // Each partition's offset moves to its end, the next one's start, as its labels are placed:
    // moved up by one, they are the starts again.
    for (std::size_t k = 0; k < count; ++k) list[offsets[partitions[k]]++] = entries[k];
    std::memmove(offsets + 1, offsets, region_partitions * sizeof(std::uint32_t));
    offsets[0] = 0;
  }
  taken.counts = nullptr;
  taken.count = 0;
  lists_[slot] = list;
  // The screen's byte sets come from here, so that it never reads the union for them.
  position_sets& bytes = key_bytes_[slot];
  add_key_bytes(
      count, [list](std::size_t k) { return key_of(list[k]); }, &bytes);
  return true;
}

std::uint64_t waiting_lists::labels() const {
  std::uint64_t total = 0;
  for (const collector& c : collectors_) total += c.wave == wave_ ? c.filed_labels : 0;
  return total;
}

void waiting_lists::add_labels_by_partition(unsigned first, unsigned end,
                                            std::uint64_t* sums) const {
  for (const collector& c : collectors_) {
    if (c.wave != wave_) continue;
    const std::uint32_t* const filed = c.filed.get();
    for (unsigned p = first; p < end; ++p) sums[p] += filed[p];
  }
}

std::uint64_t waiting_lists::bytes() const {
  return slot_room_ * slot_bytes + sizeof(std::uint64_t) * labels() + fixed_bytes();
}

std::uint64_t waiting_lists::fixed_bytes() const {
  std::uint64_t total = arenas_.size() * least_piece * sizeof(std::uint64_t);
  for (const collector& c : collectors_) {
    // Its labels and partitions, and its counts of a partition's labels filed in the wave; a
    // chunk's own counts are kept in its slot's offsets.
    total += c.capacity * (sizeof(std::uint64_t) + sizeof(std::uint16_t)) +
             region_partitions * sizeof(std::uint32_t);
  }
  return total;
}

}  // namespace tagsift::internal
