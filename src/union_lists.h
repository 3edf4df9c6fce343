// The waiting labels of one wave's chunks, listed by the threads that walked them, 8 bytes a
// label, sorted by the union region's partitions, for the union (waiting_union.h) to merge; and
// the words the union and its lists share: the hash that spreads labels over partitions and
// rounds, a round's hash range, a line's reference. Tested by union_lists_test.cpp, and through
// the union and the threaded stage.
//
// A chunk whose labels no window of it can recur but an equal label's own is listed without a
// table (walker.h), in file order: its list may hold a label more than once, and each
// partition keeps the file order, so that the merge stars the earlier lines as the chunk's
// table would have.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffers.h"
#include "key_filter.h"
#include "label_bytes.h"
#include "pending_table.h"
#include "union_region.h"
#include "walker.h"

namespace tagsift::internal {

// The slices of the screen's filters: each holds the lines of a run of the region's partitions,
// which one thread adds.
inline constexpr unsigned slice_bits = shared_filter::slice_bits;
inline constexpr unsigned slices = 1u << slice_bits;
inline constexpr std::uint64_t hash_space = std::uint64_t{1} << 32;
static_assert(slice_bits <= hash_partition_bits);

// The hash that spreads labels over partitions and rounds: the filter's own, so that the labels
// of one slice set bits in a slice of the screen's filter that no other slice touches.
inline std::uint32_t spread(label_key key) { return filter_hash::of(key); }

// The hashes [lo, hi) of the labels that one round decides.
struct hash_range {
  static constexpr std::uint64_t partition_span = hash_space >> hash_partition_bits;
  std::uint64_t lo = 0;
  std::uint64_t hi = hash_space;

  bool holds(std::uint32_t h) const { return h >= lo && h < hi; }
  // Whether region partition p holds some hashes of the range, and whether it holds only such.
  bool meets(unsigned p) const {
    const std::uint64_t first = hash_partition_of(p) * partition_span;
    return first < hi && first + partition_span > lo;
  }
  bool covers(unsigned p) const {
    const std::uint64_t first = hash_partition_of(p) * partition_span;
    return first >= lo && first + partition_span <= hi;
  }
  // The region partitions it meets, which lie side by side: [first_met(), end_met()).
  unsigned first_met() const {
    return lo >= hi ? 0 : static_cast<unsigned>(lo / partition_span) << split_bits;
  }
  unsigned end_met() const {
    return lo >= hi ? 0 : static_cast<unsigned>((hi - 1) / partition_span + 1) << split_bits;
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
  // What a slot takes beside its labels: its partitions' offsets, its list's start and its
  // labels' bytes at each key position.
  static constexpr std::uint64_t slot_bytes = (region_partitions + 1) * sizeof(std::uint32_t) +
                                              sizeof(std::uint64_t*) + sizeof(position_sets);

  // For waves of up to `most_slots` chunks walked by `threads` threads, a chunk holding up to
  // `labels_a_chunk` labels. False when the memory cannot be had.
  bool init(memory_source& memory, std::size_t most_slots, unsigned threads,
            std::size_t labels_a_chunk);
  // Between phases: empties the lists for a wave of `slots` chunks, whose labels are kept when
  // their hash lies in `range`. The slots' offsets are held for the largest wave so far, so a
  // wave that grows takes them anew. False when the memory cannot be had, or when `slots` is
  // more than init() allowed.
  bool start(hash_range range, std::size_t slots);
  // The most slots a wave may take: so many that its chunks' labels, at init()'s labels_a_chunk
  // each, cannot wrap a thread's 32-bit count of the labels it filed in a partition. start()
  // with more is a fault.
  std::size_t most_wave_slots() const;
  // Between phases, after a round's last merge: gives back the memory of the lists and their
  // slots, which the next round takes again as it needs.
  void release();

  // During the walks, each thread on its own chunk: the sink, emptied, that a walk on thread
  // `worker` of the wave's chunk `slot` hands its waiting labels to, and the filing of what it
  // took as that chunk's list. False when the memory cannot be had.
  waiting_sink& sink(unsigned worker, std::size_t slot);
  bool file_list(unsigned worker, std::size_t slot);

  // After the walks: the labels of the wave's chunk `slot` in region partition p, the bytes they
  // hold at each key position, and the bytes the lists take.
  const std::uint64_t* begin(std::size_t slot, unsigned p) const {
    return lists_[slot] + offsets_[slot * (region_partitions + 1) + p];
  }
  const std::uint64_t* end(std::size_t slot, unsigned p) const {
    return lists_[slot] + offsets_[slot * (region_partitions + 1) + p + 1];
  }
  // The bytes the labels of the wave's chunk `slot` hold at each key position.
  const position_sets& key_bytes(std::size_t slot) const { return key_bytes_[slot]; }
  // The wave's chunks, and the labels its lists hold.
  std::size_t slots() const { return slots_; }
  std::uint64_t labels() const;
  // Adds to sums[p], for each region partition p in [first, end), the labels that the lists hold
  // in it, from the counts each thread kept as it filed them: threads x partitions read, not
  // slots x partitions. The partitions must lie among those that start()'s range meets; whichever
  // thread filed which chunk, the sums are the same.
  void add_labels_by_partition(unsigned first, unsigned end, std::uint64_t* sums) const;
  // The bytes the lists are counted at: the slots, the collectors, 8 bytes a label listed and a
  // thread's least piece each. Not the pieces the threads hold, which depend on which thread
  // walked which chunk, and would make a file's rounds differ from run to run.
  std::uint64_t bytes() const;
  // The part of bytes() that no wave's size changes: the collectors and the least pieces.
  std::uint64_t fixed_bytes() const;

 private:
  // Labels below which a chunk's list is filed by walking only the partitions that got labels,
  // not all region_partitions: a chunk inside a hole, or of a sparse stretch, lists few or none,
  // and a file of many such chunks would spend most of its time on partitions that hold nothing.
  // Sorting that many partitions costs less than the walk over all of them.
  static constexpr std::size_t few_labels = region_partitions / 64;
  // What the walks of one chunk hand on.
  class alignas(128) collector : public waiting_sink {
   public:
    bool take(const pending_table& table) override;
    bool take_in_order(const label_key* keys, const std::uint64_t* ordinals,
                       std::size_t count) override;
    // Emptied for each chunk, which hands labels on in order before any table: all it holds.
    void give_back_in_order() override { empty(); }
    // Drops every label taken.
    void empty();
    hash_range range;
    mem_array<std::uint64_t> entries;
    // Each label's region partition, worked out as it is taken, and the labels taken in each
    // partition (all 0 while none is held), kept in the offsets of the chunk's slot, which the
    // filing then turns into the offsets; none between the walks.
    mem_array<std::uint16_t> partitions;
    std::uint32_t* counts = nullptr;
    static_assert(region_partitions <= 1u << 16, "a partition is held in 16 bits");
    std::size_t capacity = 0, count = 0;
    // For a chunk that lists few labels: the partitions that got them, and their counts.
    std::array<std::uint16_t, few_labels> touched;
    std::array<std::uint32_t, few_labels> touched_counts;
    // The labels this thread filed in each partition in wave `wave` (those where the range of its
    // start() does not meet the partition are not kept), and in all: a row whose wave is not the
    // lists' holds none, so that a thread that files nothing in a wave leaves no count behind.
    // The wave's chunks are few enough that no count wraps (most_wave_slots()).
    mem_array<std::uint32_t> filed;
    std::uint64_t wave = 0, filed_labels = 0;
  };
  // A thread's lists, in pieces of memory that are used again by the next wave. A wave whose
  // lists took more than one piece leaves the next wave one piece sized to what it filed and a
  // little more: the ends of pieces too short for the next list, which earlier waves may have
  // written, are then not held from wave to wave.
  struct alignas(128) arena {
    // Within a wave, each piece is at least half the size of those before it together, so n
    // pieces from the least (512 KiB) hold at least 512 KiB * 1.5^(n - 1): 48 of them, some 2^46
    // bytes, more than any wave's lists can take.
    static constexpr unsigned most_pieces = 48;
    std::array<zeroed_memory, most_pieces> pieces;
    std::array<std::size_t, most_pieces> sizes{};
    unsigned used = 0;              // pieces held
    unsigned current = 0;           // the piece being filled, when used is not 0
    std::uint64_t* free = nullptr;  // the rest of it
    std::size_t left = 0;
    std::uint64_t bytes = 0;  // of every piece
    std::size_t filed = 0;    // labels taken in this wave
    std::size_t wanted = 0;   // labels of the one piece the wave's first list takes; 0: none
    std::uint64_t* take(memory_source& memory, std::size_t count);
    void reuse();
    void release();
  };

  memory_source* memory_ = nullptr;
  // Set between phases: the most slots a wave may have, the wave's, and those taken; the wave's
  // number, counted by start(), and the range it lists.
  std::size_t most_slots_ = 0, slots_ = 0, slot_room_ = 0;
  std::uint64_t wave_ = 0;
  hash_range range_{};
  // Collector and arena t: written by thread t during the walks, emptied between phases.
  std::vector<collector> collectors_;
  std::vector<arena> arenas_;
  // List `slot` and its partitions' offsets: written during the walks by the thread that walks
  // the wave's chunk `slot`, read after them.
  mem_array<std::uint64_t*> lists_;
  mem_array<std::uint32_t> offsets_;
  mem_array<position_sets> key_bytes_;
};

}  // namespace tagsift::internal
