// The stars that a wave's merge finds for earlier lines, kept as 4-byte references by group of
// chunks and set afterwards with plain writes, each group by one thread, in the phase after the
// merge. Tested by late_stars_test.cpp against a plain set, and through the union and the
// threaded stage.
//
// Set at once, with a locked or into the bits of whatever chunk the earlier line lies in, a star
// costs a miss and a locked write a recurring label: most of a typical listing's merge. Kept
// instead, a thread's stars go into its own buckets, one a group of chunks; a group's bits are
// then set by one task, which reads every thread's bucket of it, in the phase that follows: the
// next wave's walk, whose chunks are none of those (a walk writes only its own chunk's bits, and
// the union holds only lines of chunks already walked in the round), or the first phase of the
// round's screen that sets no bits. Every part's bits take words of their own
// (place_part_bits), so a task that owns a run of whole chunks owns every word it writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffers.h"
#include "label_plan.h"

namespace tagsift::internal {

class late_stars {
 public:
  // References a block of a bucket holds, after the index of the next block: 256 bytes, so
  // that a thread's buckets for every group take few of them beyond their stars.
  static constexpr unsigned block_words = 64;
  static constexpr unsigned refs_a_block = block_words - 1;
  // Groups a thread at most: enough tasks that the phase that sets them stays even, and each
  // group's bits few enough for a core's cache.
  static constexpr unsigned groups_a_thread = 4;

  // For `chunks` chunks whose line ordinals take `ordinal_bits` bits (at most 32), kept by
  // `threads` threads.
  void init(std::size_t chunks, unsigned ordinal_bits, unsigned threads);
  // The bytes that room for `stars` stars takes (those of room_for), whatever thread keeps which.
  std::uint64_t bytes_for(std::uint64_t stars) const;
  // Between phases, with no stars kept: room for `stars` stars at least, kept from before
  // when it is enough. False when the memory cannot be had.
  bool room_for(memory_source& memory, std::uint64_t stars);
  // The bytes of the room held.
  std::uint64_t bytes() const { return room_blocks_ * block_words * sizeof(std::uint32_t); }
  // Between phases: gives the room back.
  void release();

 private:
  static constexpr std::uint32_t no_block = ~std::uint32_t{0};
  // A thread's stars of one group: its blocks from first, each holding the next one's index
  // first (no_block in the last), the last filled up to `at`; none while first is null.
  struct bucket {
    std::uint32_t* first = nullptr;
    std::uint32_t* at = nullptr;
    std::uint32_t* end = nullptr;
  };

 public:
  // What one thread keeps its stars with: its own buckets.
  class keeper {
   public:
    // Phase: keeps the star of line `ordinal` of chunk `chunk`, given as chunk << ordinal_bits |
    // ordinal; no more stars in all than room_for() made room for.
    void keep(std::uint64_t line) {
      bucket& b = row_[line >> ref_bits_];
      if (b.at == b.end) stars_->next_block(&b);
      *b.at++ = static_cast<std::uint32_t>(line & ref_mask_);
    }

   private:
    friend class late_stars;
    late_stars* stars_;
    bucket* row_;
    unsigned ref_bits_;
    std::uint64_t ref_mask_;
  };
  // The keeper of thread `worker`, for the tasks that it runs.
  keeper keeper_of(unsigned worker) {
    keeper k;
    k.stars_ = this;
    k.row_ = &buckets_[worker * groups_];
    k.ref_bits_ = group_shift_ + ordinal_bits_;
    k.ref_mask_ = (std::uint64_t{1} << k.ref_bits_) - 1;
    return k;
  }
  // Between phases: the groups, a task each for set(); whether any star is kept.
  std::size_t groups() const { return groups_; }
  bool pending() const;
  // Phase, one task a group: sets the stars kept in group g (chunks [g << shift, ...)) in parts,
  // with plain writes: no other thread writes those chunks' bits meanwhile.
  void set(std::size_t g, std::vector<plan_part>& parts) const;
  // Between phases, after every group is set: forgets the stars, keeping the room.
  void clear();

 private:
  void next_block(bucket* b);

  unsigned ordinal_bits_ = 0, group_shift_ = 0, threads_ = 1;
  std::size_t groups_ = 1;
  std::vector<bucket> buckets_;  // thread t's of group g at t * groups_ + g
  zeroed_memory room_;
  std::uint32_t* blocks_ = nullptr;
  std::uint64_t room_blocks_ = 0;
  std::atomic<std::uint64_t> taken_{0};  // blocks handed out since clear(), by every thread
};

}  // namespace tagsift::internal
