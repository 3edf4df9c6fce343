// The labels still waiting at the ends of the chunks of the threaded stage, and their union, which
// decides the ones that recur in a later chunk. Tested by waiting_union_test.cpp against a plain
// map, and through the threaded pass.
//
// The chunks are walked in waves. Each chunk's waiting labels are listed by the thread that
// walked it, 8 bytes a label, sorted by hash partition; once a wave is walked, its lists are
// merged into the union, partition by partition in parallel and chunk by chunk in file order.
// The union keeps, for every label of the round's hash range, the last line where it waits, and
// stars the earlier ones (the later line's own label field recurs them). The screen then looks
// the windows of the chunks up in it.
//
// A chunk whose labels no window of it can recur but an equal label's own is listed without a
// table (label_walk.h), in file order: its list may hold a label more than once, and each
// partition keeps the file order, so that the merge stars the earlier lines as the chunk's
// table would have.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffers.h"
#include "label_bytes.h"
#include "label_filter.h"
#include "label_pass.h"
#include "label_walk.h"
#include "pending_table.h"

namespace tagsift::internal {

inline constexpr unsigned partition_bits = shared_filter::slice_bits;
inline constexpr unsigned partitions = 1u << partition_bits;
inline constexpr std::uint64_t hash_space = std::uint64_t{1} << 32;

// The hash that spreads labels over partitions and rounds: the filter's own, so that the labels
// of one partition set bits in a slice of the screen's filter that no other partition touches.
inline std::uint32_t spread(label_key key) { return filter_hash::of(key); }
inline unsigned partition_of(std::uint32_t h) { return h >> (32 - partition_bits); }

// The hashes [lo, hi) of the labels that one round decides.
struct hash_range {
  static constexpr std::uint64_t partition_span = hash_space >> partition_bits;
  std::uint64_t lo = 0;
  std::uint64_t hi = hash_space;

  bool holds(std::uint32_t h) const { return h >= lo && h < hi; }
  // Whether partition p holds some hashes of the range, and whether it holds only such.
  bool meets(unsigned p) const { return p * partition_span < hi && (p + 1) * partition_span > lo; }
  bool covers(unsigned p) const {
    return p * partition_span >= lo && (p + 1) * partition_span <= hi;
  }
};

// A waiting line as the union holds it: its chunk and its ordinal in the chunk.
inline std::uint64_t line_ref(std::uint64_t chunk, std::uint64_t ordinal) {
  return chunk << 32 | ordinal;
}
inline std::uint64_t chunk_of(std::uint64_t ref) { return ref >> 32; }
inline std::uint64_t ordinal_of(std::uint64_t ref) { return ref & 0xFFFFFFFFu; }

// A listed label: its key, and its ordinal in its chunk above it.
inline constexpr unsigned key_bits = 8 * label_width;
inline std::uint64_t listed(label_key key, std::uint64_t ordinal) {
  return key | ordinal << key_bits;
}
inline label_key key_of(std::uint64_t entry) { return entry & key_mask; }
inline std::uint64_t ordinal_of_listed(std::uint64_t entry) { return entry >> key_bits; }

// The waiting labels of one wave's chunks whose hash lies in the round's range.
class waiting_lists {
 public:
  // For waves of up to `slots` chunks walked by `threads` threads, a chunk holding up to
  // `labels_a_chunk` labels. False when the memory cannot be had.
  bool init(memory_source& memory, std::size_t slots, unsigned threads, std::size_t labels_a_chunk);
  // Between phases: empties the lists for a wave, whose labels are kept when their hash lies in
  // `range`.
  void start(hash_range range);

  // During the walks, each thread on its own chunk: the sink, emptied, that a walk on thread
  // `worker` hands its waiting labels to, and the filing of what it took as the list of the
  // wave's chunk `slot`. False when the memory cannot be had.
  waiting_sink& sink(unsigned worker) {
    collectors_[worker].count = 0;
    return collectors_[worker];
  }
  bool file(unsigned worker, std::size_t slot);

  // After the walks: the labels of the wave's chunk `slot` in partition p, and the bytes the
  // lists take.
  const std::uint64_t* begin(std::size_t slot, unsigned p) const {
    return lists_[slot] + offsets_[slot * (partitions + 1) + p];
  }
  const std::uint64_t* end(std::size_t slot, unsigned p) const {
    return lists_[slot] + offsets_[slot * (partitions + 1) + p + 1];
  }
  std::size_t slots() const { return slots_; }
  std::uint64_t bytes() const;

 private:
  // What the walks of one chunk hand on.
  class alignas(128) collector : public waiting_sink {
   public:
    bool take(const pending_table& table) override;
    bool take_in_order(const label_key* keys, const std::uint64_t* ordinals,
                       std::size_t count) override;
    // Emptied for each chunk, which hands labels on in order before any table: all it holds.
    void give_back_in_order() override { this->count = 0; }
    hash_range range;
    mem_array<std::uint64_t> entries;
    std::size_t capacity = 0, count = 0;
  };
  // A thread's lists, in pieces of memory that are used again by the next wave.
  struct alignas(128) arena {
    // Each piece is at least half the size of those before it together, so n pieces from the
    // least (512 KiB) hold at least 512 KiB * 1.5^(n - 1): 48 of them, some 2^46 bytes, more
    // than any wave's lists can take.
    static constexpr unsigned most_pieces = 48;
    std::array<zeroed_memory, most_pieces> pieces;
    std::array<std::size_t, most_pieces> sizes{};
    unsigned used = 0;              // pieces held
    unsigned current = 0;           // the piece being filled, when used is not 0
    std::uint64_t* free = nullptr;  // the rest of it
    std::size_t left = 0;
    std::uint64_t bytes = 0;  // of every piece
    std::uint64_t* take(memory_source& memory, std::size_t count);
    void reuse();
  };

  memory_source* memory_ = nullptr;
  std::size_t slots_ = 0;
  // Collector and arena t: written by thread t during the walks, emptied between phases.
  std::vector<collector> collectors_;
  std::vector<arena> arenas_;
  // List `slot` and its partitions' offsets: written during the walks by the thread that walks
  // the wave's chunk `slot`, read after them.
  mem_array<std::uint64_t*> lists_;
  mem_array<std::uint32_t> offsets_;
};

// The union of a round: for every label of its hash range, the last line where it waits.
class waiting_union {
 public:
  // For a file of `chunks` chunks, built by `threads` threads. False when the memory cannot be
  // had.
  bool init(memory_source& memory, std::size_t chunks, unsigned threads);

  // Between phases: empties the union for a round over `range`, giving its memory back. False
  // when even the tables' first size cannot be had.
  bool start(hash_range range);
  hash_range range() const { return range_; }

  // Between phases, before a wave is merged: the labels that the union would hold with the
  // wave's, and the bytes its tables would take while they grow to hold them.
  std::uint64_t count(const waiting_lists& wave);
  std::uint64_t bytes_after_count() const;
  // The bytes it holds whatever its range: the counts of lines by chunk and the tables at their
  // first size.
  std::uint64_t fixed_bytes() const;
  // Between phases: narrows the range to end at hi, dropping the labels above it. False when the
  // memory for doing so cannot be had.
  bool narrow(memory_source& memory, std::uint64_t hi);

  // Phase: merges partition p of the wave, whose first chunk is first_chunk, in chunk order,
  // one thread a partition. The earlier lines of a label are starred in their parts (bits
  // shared with the other partitions' threads). Needs count() first; false when the memory
  // for the partition cannot be had.
  bool merge(const waiting_lists& wave, std::size_t first_chunk, unsigned p,
             std::vector<plan_part>& parts);
  // Phase, after the last wave: counts partition p's lines by chunk, on thread `worker`; then,
  // between phases, adds up the threads' counts for lines_per_chunk().
  void count_lines(unsigned p, unsigned worker);
  void add_up_lines();

  const std::uint64_t* lines_per_chunk() const { return lines_.get(); }
  std::uint64_t size() const;

  // Calls visit(key, ref) for every line of partition p; safe on other partitions at once.
  template <typename Visit>
  void for_each(unsigned p, Visit&& visit) const {
    if (range_.meets(p)) tables_[p].table.for_each(visit);
  }

  // What the screen reads: whether a window of `key` in chunk `chunk` recurs a waiting line of
  // an earlier chunk, and which. Safe on many threads at once, while the union does not change.
  bool stars(label_key key, std::uint64_t chunk, std::uint64_t* ref) const {
    const std::uint32_t h = spread(key);
    return range_.holds(h) && tables_[partition_of(h)].table.find(key, ref) &&
           chunk_of(*ref) < chunk;
  }
  void prefetch(label_key key) const { tables_[partition_of(spread(key))].table.prefetch(key); }

 private:
  // The bytes of the counts of lines by chunk, the threads' rows and their sum.
  std::uint64_t line_count_bytes() const;

  // A partition on cache lines of its own: threads merge partitions side by side.
  struct alignas(128) partition {
    pending_table table;
  };

  std::size_t chunks_ = 0;
  // Written between phases.
  hash_range range_{0, 0};
  std::array<std::size_t, partitions> incoming_{};  // the wave's labels for each partition
  // Partition p: written by the one thread that merges it, read by any between the merges.
  std::array<partition, partitions> tables_;
  // The lines by chunk, counted by thread t in row t and added up between phases.
  unsigned threads_ = 1;
  mem_array<std::uint32_t> thread_lines_;
  mem_array<std::uint64_t> lines_;
};

}  // namespace tagsift::internal
