// The waiting lists of a wave's chunks and the union they are merged into.
#include "waiting_union.h"

#include <algorithm>
#include <cstring>

namespace tagsift::internal {
namespace {

// The least piece of a thread's lists, in labels: 512 KiB, about the waiting labels of one
// chunk of labels that never recur, so that a small file's lists take one piece and little
// memory beyond them.
constexpr std::size_t least_piece = std::size_t{1} << 16;
// The union's tables start small and grow with the labels merged: at most three entries taken of
// every four, for a quarter less memory than lookups alone would want.
constexpr unsigned union_first_bits = 4;
constexpr unsigned union_fill = 3;

}  // namespace

bool waiting_lists::collector::take(const pending_table& table) {
  bool fits = true;
  table.for_each([&](label_key key, std::uint64_t ordinal) {
    if (!range.holds(spread(key))) return;
    // A chunk's waiting labels are lines of it, so they never outnumber its lines.
    if (count == capacity) {
      fits = false;
      return;
    }
    entries[count++] = listed(key, ordinal);
  });
  return fits;
}

bool waiting_lists::collector::take_in_order(const label_key* keys, const std::uint64_t* ordinals,
                                             std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    // Every label is a line of the chunk, and those never outnumber the capacity.
    if (count == capacity) return false;
    entries[count] = listed(keys[k], ordinals[k]);
    count += range.holds(spread(keys[k]));
  }
  return true;
}

std::uint64_t* waiting_lists::arena::take(memory_source& memory, std::size_t count) {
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
  current = 0;
  free = used == 0 ? nullptr : pieces[0].as<std::uint64_t>();
  left = used == 0 ? 0 : sizes[0];
}

bool waiting_lists::init(memory_source& memory, std::size_t slots, unsigned threads,
                         std::size_t labels_a_chunk) {
  memory_ = &memory;
  slots_ = slots;
  collectors_.resize(threads);
  arenas_.resize(threads);
  for (collector& c : collectors_) {
    c.entries = mem_array<std::uint64_t>(memory, labels_a_chunk);
    c.capacity = labels_a_chunk;
    if (!c.entries) return false;
  }
  lists_ = mem_array<std::uint64_t*>(memory, slots);
  offsets_ = mem_array<std::uint32_t>(memory, slots * (partitions + 1));
  return lists_ && offsets_;
}

void waiting_lists::start(hash_range range) {
  for (arena& a : arenas_) a.reuse();
  for (collector& c : collectors_) {
    c.range = range;
    c.count = 0;
  }
  std::memset(static_cast<void*>(lists_.get()), 0, slots_ * sizeof(std::uint64_t*));
  std::memset(offsets_.get(), 0, slots_ * (partitions + 1) * sizeof(std::uint32_t));
}

bool waiting_lists::file(unsigned worker, std::size_t slot) {
  collector& taken = collectors_[worker];
  const std::size_t count = taken.count;
  taken.count = 0;
  const std::uint64_t* const entries = taken.entries.get();
  // Sorted by partition, keeping the order within each.
  std::uint32_t* const offsets = &offsets_[slot * (partitions + 1)];
  std::uint64_t* const list = count == 0 ? nullptr : arenas_[worker].take(*memory_, count);
  if (count != 0 && !list) return false;
  for (std::size_t k = 0; k < count; ++k) ++offsets[partition_of(spread(key_of(entries[k]))) + 1];
  for (unsigned p = 0; p < partitions; ++p) offsets[p + 1] += offsets[p];
  std::array<std::uint32_t, partitions> next;
  std::copy(offsets, offsets + partitions, next.begin());
  for (std::size_t k = 0; k < count; ++k) {
    list[next[partition_of(spread(key_of(entries[k])))]++] = entries[k];
  }
  lists_[slot] = list;
  return true;
}

std::uint64_t waiting_lists::bytes() const {
  std::uint64_t total = slots_ * ((partitions + 1) * sizeof(std::uint32_t) + sizeof(void*));
  for (const arena& a : arenas_) total += a.bytes;
  for (const collector& c : collectors_) total += c.capacity * sizeof(std::uint64_t);
  return total;
}

bool waiting_union::init(memory_source& memory, std::size_t chunks, unsigned threads) {
  chunks_ = chunks;
  threads_ = threads;
  for (partition& p : tables_) {
    if (!p.table.init(memory, ~std::size_t{0}, union_first_bits, union_fill)) return false;
  }
  thread_lines_ = mem_array<std::uint32_t>(memory, chunks * threads);
  lines_ = mem_array<std::uint64_t>(memory, chunks);
  return thread_lines_ && lines_;
}

bool waiting_union::start(hash_range range) {
  range_ = range;
  std::memset(thread_lines_.get(), 0, chunks_ * threads_ * sizeof(std::uint32_t));
  for (partition& p : tables_) {
    if (!p.table.release()) return false;
  }
  return true;
}

std::uint64_t waiting_union::count(const waiting_lists& wave) {
  std::uint64_t total = 0;
  for (unsigned p = 0; p < partitions; ++p) {
    std::size_t n = 0;
    if (range_.meets(p)) {
      const bool whole = range_.covers(p);
      for (std::size_t slot = 0; slot < wave.slots(); ++slot) {
        if (whole) {
          n += static_cast<std::size_t>(wave.end(slot, p) - wave.begin(slot, p));
          continue;
        }
        for (const std::uint64_t* e = wave.begin(slot, p); e != wave.end(slot, p); ++e) {
          n += range_.holds(spread(key_of(*e)));
        }
      }
      total += tables_[p].table.size();
    }
    incoming_[p] = n;
    total += n;
  }
  return total;
}

std::uint64_t waiting_union::line_count_bytes() const {
  return chunks_ * (sizeof(std::uint64_t) + threads_ * sizeof(std::uint32_t));
}

std::uint64_t waiting_union::bytes_after_count() const {
  std::uint64_t total = line_count_bytes();
  for (unsigned p = 0; p < partitions; ++p) total += tables_[p].table.bytes_after(incoming_[p]);
  return total;
}

std::uint64_t waiting_union::fixed_bytes() const {
  return line_count_bytes() +
         partitions * (std::uint64_t{1} << union_first_bits) * pending_table::bucket_bytes;
}

bool waiting_union::narrow(memory_source& memory, std::uint64_t hi) {
  for (unsigned p = 0; p < partitions; ++p) {
    if (!hash_range{hi, range_.hi}.meets(p)) continue;
    pending_table& table = tables_[p].table;
    if (p * hash_range::partition_span >= hi) {
      if (!table.release()) return false;
      continue;
    }
    mem_array<label_key> dropped(memory, table.size() + 1);
    if (!dropped) return false;
    std::size_t count = 0;
    table.for_each([&](label_key key, std::uint64_t) {
      if (spread(key) >= hi) dropped[count++] = key;
    });
    std::uint64_t ignored;
    for (std::size_t k = 0; k < count; ++k) table.take(dropped[k], &ignored);
  }
  range_.hi = hi;
  return true;
}

bool waiting_union::merge(const waiting_lists& wave, std::size_t first_chunk, unsigned p,
                          std::vector<plan_part>& parts) {
  if (!range_.meets(p)) return true;
  pending_table& table = tables_[p].table;
  // Room for every label of the wave at once: a table that grows while it fills is often
  // nearly full, and its look-ups slow down.
  if (!table.make_room(incoming_[p])) return false;
  const bool whole = range_.covers(p);
  for (std::size_t slot = 0; slot < wave.slots(); ++slot) {
    const std::uint64_t chunk = first_chunk + slot;
    const std::uint64_t* const last = wave.end(slot, p);
    for (const std::uint64_t* e = wave.begin(slot, p); e != last; ++e) {
      if (static_cast<std::size_t>(last - e) > prefetch_ahead) {
        table.prefetch(key_of(e[prefetch_ahead]));
      }
      const label_key key = key_of(*e);
      if (!whole && !range_.holds(spread(key))) continue;
      std::uint64_t earlier;
      if (table.exchange(key, line_ref(chunk, ordinal_of_listed(*e)), &earlier)) {
        parts[chunk_of(earlier)].starred.set_shared(ordinal_of(earlier));
      }
    }
  }
  return true;
}

void waiting_union::count_lines(unsigned p, unsigned worker) {
  std::uint32_t* const lines = &thread_lines_[worker * chunks_];
  for_each(p, [lines](label_key, std::uint64_t ref) { ++lines[chunk_of(ref)]; });
}

void waiting_union::add_up_lines() {
  for (std::size_t c = 0; c < chunks_; ++c) {
    std::uint64_t n = 0;
    for (unsigned t = 0; t < threads_; ++t) n += thread_lines_[t * chunks_ + c];
    lines_[c] = n;
  }
}

std::uint64_t waiting_union::size() const {
  std::uint64_t total = 0;
  for (const partition& p : tables_) total += p.table.size();
  return total;
}

}  // namespace tagsift::internal
