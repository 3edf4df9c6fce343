// The waiting lists of a wave's chunks: each thread's collector and the pieces of its lists.
#include "union_lists.h"

#include <algorithm>
#include <cstring>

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
  if (count != 0) std::memset(counts.get(), 0, region_partitions * sizeof(std::uint32_t));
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
    c.counts = mem_array<std::uint32_t>(memory, region_partitions);
    c.capacity = labels_a_chunk;
    if (!c.entries || !c.partitions || !c.counts) return false;
  }
  return true;
}

bool waiting_lists::start(hash_range range, std::size_t slots) {
  if (slots > most_slots_) return false;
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
  for (arena& a : arenas_) a.reuse();
  for (collector& c : collectors_) {
    c.range = range;
    c.empty();
  }
  if (slots_ == 0) return true;
  std::memset(static_cast<void*>(lists_.get()), 0, slots_ * sizeof(std::uint64_t*));
  std::memset(offsets_.get(), 0, slots_ * (region_partitions + 1) * sizeof(std::uint32_t));
  std::memset(static_cast<void*>(key_bytes_.get()), 0, slots_ * sizeof(position_sets));
  return true;
}

bool waiting_lists::file_list(unsigned worker, std::size_t slot) {
  collector& taken = collectors_[worker];
  const std::size_t count = taken.count;
  const std::uint64_t* const entries = taken.entries.get();
  const std::uint16_t* const partitions = taken.partitions.get();
  // Sorted by partition, keeping the order within each: the partitions' counts, taken with the
  // labels, made the offsets where each partition's labels go.
  std::uint32_t* const offsets = &offsets_[slot * (region_partitions + 1)];
  std::uint64_t* const list = count == 0 ? nullptr : arenas_[worker].take(*memory_, count);
  if (count != 0 && !list) {
    taken.empty();
    return false;
  }
  std::uint32_t* const next = taken.counts.get();
  std::uint32_t at = 0;
  for (unsigned p = 0; p < region_partitions; ++p) {
    const std::uint32_t n = next[p];
    offsets[p] = at;
    next[p] = at;
    at += n;
  }
  offsets[region_partitions] = at;
  for (std::size_t k = 0; k < count; ++k) list[next[partitions[k]]++] = entries[k];
  taken.empty();
  lists_[slot] = list;
  // The screen's byte sets come from here, so that it never reads the union for them.
  position_sets& bytes = key_bytes_[slot];
  add_key_bytes(
      count, [list](std::size_t k) { return key_of(list[k]); }, &bytes);
  return true;
}

std::uint64_t waiting_lists::labels() const {
  std::uint64_t total = 0;
  for (std::size_t slot = 0; slot < slots_; ++slot) {
    total += offsets_[slot * (region_partitions + 1) + region_partitions];
  }
  return total;
}

std::uint64_t waiting_lists::bytes() const {
  std::uint64_t total = slot_room_ * slot_bytes + sizeof(std::uint64_t) * labels() +
                        arenas_.size() * least_piece * sizeof(std::uint64_t);
  for (const collector& c : collectors_) {
    total += c.capacity * (sizeof(std::uint64_t) + sizeof(std::uint16_t)) +
             region_partitions * sizeof(std::uint32_t);
  }
  return total;
}

}  // namespace tagsift::internal
