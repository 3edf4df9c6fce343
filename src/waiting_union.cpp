// The waiting lists of the chunks and the union made from them.
#include "waiting_union.h"

#include <algorithm>
#include <cstring>

namespace tagsift::internal {
namespace {

// The least piece of a thread's lists, in labels: a few pages.
constexpr std::size_t least_piece = std::size_t{1} << 13;
// The union's tables start small and are sized from the labels coming in: 16 buckets, and at
// most three entries taken of every four, for a quarter less memory than lookups would want.
constexpr unsigned union_first_bits = 4;
constexpr unsigned union_fill = 3;

}  // namespace

bool waiting_lists::collector::take(const pending_table& table) {
  const std::uint64_t hi = lists->hi_.load(std::memory_order_relaxed);
  const std::uint64_t lo = lists->lo_;
  bool fits = true;
  table.for_each([&](label_key key, std::uint64_t ordinal) {
    const std::uint32_t h = spread(key);
    if (h < lo || h >= hi) return;
    // A chunk's waiting labels differ from each other, so they never outnumber its lines.
    if (count == capacity) {
      fits = false;
      return;
    }
    entries[count++] = listed(key, ordinal);
  });
  return fits;
}

std::uint64_t* waiting_lists::arena::take(memory_source& memory, std::size_t count) {
  if (left < count) {
    if (used == most_pieces) return nullptr;
    // Each piece at least half of those before it, so that a few pieces hold any lists.
    const std::size_t size =
        std::max({count, least_piece, static_cast<std::size_t>(bytes / sizeof(std::uint64_t) / 2)});
    zeroed_memory piece = memory.get(size * sizeof(std::uint64_t));
    if (!piece) return nullptr;
    free = piece.as<std::uint64_t>();
    left = size;
    bytes += size * sizeof(std::uint64_t);
    pieces[used++] = std::move(piece);
  }
  std::uint64_t* out = free;
  free += count;
  left -= count;
  return out;
}

bool waiting_lists::init(memory_source& memory, std::size_t chunks, unsigned threads,
                         std::size_t labels_a_chunk, std::uint64_t budget) {
  memory_ = &memory;
  chunks_ = chunks;
  budget_ = budget;
  collectors_.resize(threads);
  arenas_.resize(threads);
  for (collector& c : collectors_) {
    c.lists = this;
    c.entries = mem_array<std::uint64_t>(memory, labels_a_chunk);
    c.capacity = labels_a_chunk;
    if (!c.entries) return false;
  }
  lists_ = mem_array<std::uint64_t*>(memory, chunks);
  offsets_ = mem_array<std::uint32_t>(memory, chunks * (partitions + 1));
  return lists_ && offsets_;
}

void waiting_lists::start(hash_range range) {
  lo_ = range.lo;
  hi_.store(range.hi, std::memory_order_relaxed);
  live_ = 0;
  for (arena& a : arenas_) a = arena{};
  for (collector& c : collectors_) c.count = 0;
  std::memset(static_cast<void*>(lists_.get()), 0, chunks_ * sizeof(std::uint64_t*));
  std::memset(offsets_.get(), 0, chunks_ * (partitions + 1) * sizeof(std::uint32_t));
}

bool waiting_lists::file(unsigned worker, std::size_t c) {
  collector& taken = collectors_[worker];
  std::size_t kept = taken.count;
  taken.count = 0;
  std::uint64_t* const entries = taken.entries.get();
  // The labels below the range's end; when they would outgrow the budget, the range is halved.
  auto keep_below = [&](std::uint64_t hi) {
    std::size_t below = 0;
    for (std::size_t k = 0; k < kept; ++k) {
      if (spread(key_of(entries[k])) < hi) entries[below++] = entries[k];
    }
    return below;
  };
  std::uint64_t hi = hi_.load(std::memory_order_relaxed);
  kept = keep_below(hi);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hi != hi_.load(std::memory_order_relaxed)) {
      hi = hi_.load(std::memory_order_relaxed);
      kept = keep_below(hi);
    }
    while (live_ + kept * sizeof(std::uint64_t) > budget_ && hi - lo_ > 1) {
      hi = lo_ + (hi - lo_) / 2;
      live_ /= 2;  // about the share of the labels listed so far that lie below the new end
      kept = keep_below(hi);
    }
    hi_.store(hi, std::memory_order_relaxed);
    live_ += kept * sizeof(std::uint64_t);
  }
  // Sorted by partition, keeping the order within each.
  std::uint32_t* const offsets = &offsets_[c * (partitions + 1)];
  std::uint64_t* const list = kept == 0 ? nullptr : arenas_[worker].take(*memory_, kept);
  if (kept != 0 && !list) return false;
  for (std::size_t k = 0; k < kept; ++k) ++offsets[partition_of(spread(key_of(entries[k]))) + 1];
  for (unsigned p = 0; p < partitions; ++p) offsets[p + 1] += offsets[p];
  std::array<std::uint32_t, partitions> next;
  std::copy(offsets, offsets + partitions, next.begin());
  for (std::size_t k = 0; k < kept; ++k) {
    list[next[partition_of(spread(key_of(entries[k])))]++] = entries[k];
  }
  lists_[c] = list;
  return true;
}

std::uint64_t waiting_lists::bytes() const {
  std::uint64_t total =
      (chunks_ * (partitions + 1)) * sizeof(std::uint32_t) + chunks_ * sizeof(std::uint64_t*);
  for (const arena& a : arenas_) total += a.bytes;
  for (const collector& c : collectors_) total += c.capacity * sizeof(std::uint64_t);
  return total;
}

bool waiting_union::init(memory_source& memory, std::size_t chunks) {
  chunks_ = chunks;
  for (partition& p : tables_) {
    if (!p.table.init(memory, ~std::size_t{0}, union_first_bits, union_fill)) return false;
  }
  lines_ = mem_array<std::uint64_t>(memory, chunks);
  return static_cast<bool>(lines_);
}

std::uint64_t waiting_union::count(const waiting_lists& lists, hash_range range) {
  range_ = range;
  std::uint64_t total = 0;
  for (unsigned p = 0; p < partitions; ++p) {
    std::uint64_t n = 0;
    if (range.meets(p)) {
      const bool whole = range.covers(p);
      for (std::size_t c = 0; c < lists.chunks(); ++c) {
        if (whole) {
          n += static_cast<std::uint64_t>(lists.end(c, p) - lists.begin(c, p));
          continue;
        }
        for (const std::uint64_t* e = lists.begin(c, p); e != lists.end(c, p); ++e) {
          n += range.holds(spread(key_of(*e)));
        }
      }
    }
    incoming_[p] = n;
    total += n;
  }
  return total;
}

std::uint64_t waiting_union::bytes_after_count() const {
  std::uint64_t total = chunks_ * sizeof(std::uint64_t);
  for (unsigned p = 0; p < partitions; ++p) {
    total += tables_[p].table.bytes_after(static_cast<std::size_t>(incoming_[p]));
  }
  return total;
}

bool waiting_union::release() {
  range_ = {0, 0};
  std::memset(lines_.get(), 0, chunks_ * sizeof(std::uint64_t));
  for (partition& p : tables_) {
    if (!p.table.release()) return false;
  }
  return true;
}

bool waiting_union::build(const waiting_lists& lists, unsigned p, std::vector<plan_part>& parts) {
  if (!range_.meets(p)) return true;
  pending_table& table = tables_[p].table;
  if (!table.make_room(static_cast<std::size_t>(incoming_[p]))) return false;
  const bool whole = range_.covers(p);
  for (std::size_t c = 0; c < lists.chunks(); ++c) {
    for (const std::uint64_t* e = lists.begin(c, p); e != lists.end(c, p); ++e) {
      const label_key key = key_of(*e);
      if (!whole && !range_.holds(spread(key))) continue;
      std::uint64_t earlier;
      if (table.exchange(key, line_ref(c, ordinal_of_listed(*e)), &earlier)) {
        parts[chunk_of(earlier)].starred.set_shared(ordinal_of(earlier));
      }
    }
  }
  // The lines that remain, counted by chunk for the screen's stages.
  table.for_each([this](label_key, std::uint64_t ref) {
    std::atomic_ref<std::uint64_t>(lines_[chunk_of(ref)]).fetch_add(1, std::memory_order_relaxed);
  });
  return true;
}

std::uint64_t waiting_union::size() const {
  std::uint64_t total = 0;
  for (const partition& p : tables_) total += p.table.size();
  return total;
}

}  // namespace tagsift::internal
