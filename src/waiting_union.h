// The union of the labels still waiting at the ends of the chunks of the threaded stage, which
// decides the ones that recur in a later chunk. Tested by waiting_union_test.cpp against a plain
// map, and through the threaded pass; its growth's sizing by union_growth_test.cpp.
//
// The chunks are walked in waves, and each chunk's waiting labels listed (union_lists.h); once a
// wave is walked, the union's region grows if it must, and the lists are merged into it, runs of
// partitions in parallel and chunk by chunk in file order. The union keeps, for every label of
// the round's hash range, the last line where it waits, and stars the earlier ones (the later
// line's own label field recurs them). The screen then looks the windows of the chunks up in it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffers.h"
#include "label_bytes.h"
#include "label_plan.h"
#include "late_stars.h"
#include "pass_options.h"
#include "union_lists.h"
#include "union_region.h"

namespace tagsift::internal {

// The union of a round: for every label of its hash range, the last line where it waits, in a
// union_region. A line is referred to by its chunk and its ordinal in the chunk, in as few bits
// as the file's chunks call for: 8-byte entries hold them where they fit, 16-byte ones where not.
class waiting_union {
 public:
  // Merge tasks at most: a task takes a run of partitions, so that a small union costs few.
  static constexpr unsigned most_tasks = 256;
  // The bytes of entries of a block of partitions that a merge takes chunk by chunk, so that a
  // block's entries are fetched from memory once a wave rather than once a label: 2 MiB, which
  // measured the least merge time on the rows of many waiting labels, on 15, 5 and one CPU.
  static constexpr std::uint64_t merge_block_bytes = std::uint64_t{1} << 21;

  // For a file of `chunks` chunks of up to `labels_a_chunk` labelled lines, built by `threads`
  // threads; line references of at most `ref_bits` bits (0: as many as an 8-byte entry holds)
  // are held in 8-byte entries. False when the memory cannot be had.
  bool init(memory_source& memory, std::size_t chunks, std::size_t labels_a_chunk, unsigned threads,
            unsigned ref_bits = 0);
  // Whether the union holds its lines in 16-byte entries.
  bool wide() const { return wide_; }
  // The bytes of entries that a merge takes as one block of partitions, chunk by chunk (at least
  // a partition a block): the cache's share unless set. Tests set a small one, so that a small
  // union's merge crosses many blocks.
  void set_merge_block(std::uint64_t bytes) { merge_block_bytes_ = bytes; }
  // Between phases, after a merge: the bytes the union takes, its region and its counts of lines.
  std::uint64_t bytes() const { return line_count_bytes() + region_bytes(); }

  // Between phases: empties the union for a round over `range`, giving its memory back.
  void start(hash_range range);
  hash_range range() const { return range_; }

  // Between phases, before a wave is merged, `chunks_after` chunks of the round being left after
  // it: the labels that the union would hold with the wave's; then plans the region's growth,
  // if it needs to grow for them, and the merge's tasks. Called again for the same wave after
  // narrow(), it counts only the partitions that the narrowing cut; the wave is merged and
  // merged() called before it counts another.
  std::uint64_t count(const waiting_lists& wave, std::size_t chunks_after);
  // After count(): the bytes the region and the counts of lines take while the region grows, the
  // most labels a partition would hold, and whether the region would grow.
  std::uint64_t bytes_after_count() const;
  std::uint64_t fullest() const { return fullest_; }
  // After count(): the hash past the range's lo below which about `labels` of the labels it
  // counted lie, those of a hash partition taken as spread over the part of it in the range;
  // range().hi when they are fewer.
  std::uint64_t hash_holding(double labels) const;
  bool grows() const { return grows_; }
  // After count(), when the region would grow: whether the last wave brought so few new labels
  // that this one's are worth counting exactly first. Most labels a typical listing's waves
  // bring are held already, and counted as new the region would grow at every wave.
  bool worth_recounting() const { return grows_ && waves_ != 0 && 2 * last_new_ < last_incoming_; }
  // Phase: counts the labels of the wave that the union does not hold, in those of task t's
  // partitions that would outgrow their room; then, between phases, plans again as count() does
  // and returns what it returns.
  void recount(const waiting_lists& wave, std::size_t t);
  std::uint64_t replan() {
    counted_below_ = 0;  // the counts are no longer what count() takes them for
    return plan();
  }
  // After count(), when the growth it planned is sized to the rate of the last wave: plans it
  // as the least growth instead, and returns true; false when it was that already.
  bool plan_least_growth();
  // The bytes it holds whatever its range: the counts of lines by chunk.
  std::uint64_t fixed_bytes() const;
  // Between phases: narrows the range to end at hi, dropping the labels above it; hi > range().lo.
  // Plans nothing: count() is needed again.
  void narrow(std::uint64_t hi);

  // Between phases, after count(): takes the region that count() planned, if it grows. False
  // when the memory cannot be had.
  bool grow(memory_source& memory);
  // Phase, after grow(): moves the partitions of task t into the new region, taking their new
  // pages and giving back their old ones; then, between phases, gives the rest of the old one
  // back.
  void move_in(std::size_t t);
  void drop_old();

  // The tasks of a merge, and of the moves after grow(): set by count().
  std::size_t tasks() const { return task_count_; }
  // Between phases, after count(): takes the room for the stars of the wave's merge, which
  // bytes_after_count() counted. False when the memory cannot be had.
  bool take_star_room(memory_source& memory) { return stars_.room_for(memory, star_bound_); }
  // Phase: merges the partitions of task t of the wave, whose slot s holds the labels of chunk
  // chunks[s] (the slots past them none), on thread `worker`, one thread a task. Of the lines of a
  // label, the union's and the wave's, the one latest in the file is kept and the others are
  // kept to be starred (set_stars), whatever the order of the chunks; the lines are counted by
  // chunk in the worker's row. Needs count(), grow() and take_star_room() first.
  void merge(const waiting_lists& wave, const std::vector<std::size_t>& chunks, std::size_t t,
             unsigned worker = 0);
  // Between phases, after a merge: the tasks that set its stars, none when it kept none. Then,
  // phase, task g of them: sets its stars in parts, with plain writes into the bits of a run of
  // chunks of its own, beside the others and beside any phase that writes no bits of a chunk
  // the union holds a line of (a walk of the round's next wave), never beside one that does
  // (the screen's). Then, between phases, stars_set() forgets them, and gives back their room
  // unless `room_kept` (for the next wave's).
  std::size_t star_tasks() const { return stars_.pending() ? stars_.groups() : 0; }
  void set_stars(std::size_t g, std::vector<plan_part>& parts) const { stars_.set(g, parts); }
  void stars_set(bool room_kept) {
    stars_.clear();
    if (!room_kept) stars_.release();
  }
  // Runs task(i, worker) for i in [0, count) as one phase of `pool`, and in it, after them, the
  // tasks that set the last merge's stars in parts, which no task of the phase may write the bits
  // of; then forgets those stars as stars_set(room_kept) does. The stars take no phase of their
  // own: they are set at its end, while its threads would wait for its slowest task.
  template <typename Pool, typename Task>
  void run_setting_stars(Pool& pool, std::vector<plan_part>& parts, std::size_t count,
                         bool room_kept, const Task& task) {
    const std::size_t stars = star_tasks();
    if (count + stars != 0) {
      pool.run(count + stars, [&](std::size_t i, unsigned worker) {
        if (i < count) {
          task(i, worker);
        } else {
          set_stars(i - count, parts);
        }
      });
    }
    stars_set(room_kept);
  }
  // Between phases, after a merge: notes what the wave brought, for the next growth, and the
  // bytes of its chunks' labels at each key position.
  void merged(const waiting_lists& wave, const std::vector<std::size_t>& chunks);

  // Between phases, after the last wave: adds up the threads' counts of lines by chunk for
  // lines_per_chunk(), and the chunks' key bytes for key_bytes_before().
  void add_up_lines();

  const std::uint64_t* lines_per_chunk() const { return lines_.get(); }
  // The bytes at each key position of every line of the chunks before chunk c, and maybe of a
  // few more labels: those of the round's lists, some of which a narrowing dropped. A window
  // whose byte at some position is not in that position's set stars no line of those chunks.
  const position_sets& key_bytes_before(std::size_t c) const { return key_bytes_[c]; }
  std::uint64_t size() const;

  // Calls visit(key, ref) for every line of the partitions of slice s; safe on other slices at
  // once.
  template <typename Visit>
  void for_each(unsigned s, Visit&& visit) const {
    const unsigned first = std::max(s * partitions_a_slice, range_.first_met());
    const unsigned end = std::min((s + 1) * partitions_a_slice, range_.end_met());
    for (unsigned p = first; p < end; ++p) {
      auto each = [&](std::uint64_t tag, std::uint64_t ref) {
        visit(key_of_tag(p, tag), line_of(ref));
      };
      if (wide_) {
        wide_region_.for_each(p, each);
      } else {
        narrow_region_.for_each(p, each);
      }
    }
  }

  // What the screen reads: whether a window of `key` in chunk `chunk` recurs a waiting line of
  // an earlier chunk, and which. Safe on many threads at once, while the union does not change.
  bool stars(label_key key, std::uint64_t chunk, std::uint64_t* ref) const {
    const std::uint32_t h = spread(key);
    if (!range_.holds(h)) return false;
    std::uint64_t held;
    const std::uint64_t tag = tag_of(key, h);
    const unsigned p = region_partition_of(h, tag);
    const bool found =
        wide_ ? wide_region_.find(p, tag, &held) : narrow_region_.find(p, tag, &held);
    if (!found || held >> ordinal_bits_ >= chunk) return false;
    *ref = line_of(held);
    return true;
  }
  void prefetch(label_key key) const {
    const std::uint32_t h = spread(key);
    const std::uint64_t tag = tag_of(key, h);
    if (wide_) {
      wide_region_.prefetch(region_partition_of(h, tag), tag);
    } else {
      narrow_region_.prefetch(region_partition_of(h, tag), tag);
    }
  }

 private:
  static constexpr unsigned partitions_a_slice = region_partitions / slices;

  // A line as the region holds it, and back.
  std::uint64_t held_of(std::uint64_t chunk, std::uint64_t ordinal) const {
    return chunk << ordinal_bits_ | ordinal;
  }
  std::uint64_t line_of(std::uint64_t held) const {
    return line_ref(held >> ordinal_bits_, held & ((std::uint64_t{1} << ordinal_bits_) - 1));
  }
  // The bytes of the counts of lines by chunk, the threads' rows and their sum.
  std::uint64_t line_count_bytes() const;
  template <typename Region>
  void merge_in(Region& region, const waiting_lists& wave, const std::vector<std::size_t>& chunks,
                std::size_t t, unsigned worker);
  // Plans the growth and the tasks for the wave's labels in incoming_; returns the labels the
  // union would hold with them.
  std::uint64_t plan();
  template <typename Region>
  void recount_in(const Region& region, const waiting_lists& wave, std::size_t t);
  // Plans the capacities for the labels of count(), each partition's grown by `factor`, as
  // union_growth.h sizes them.
  void plan_capacities(double factor);
  std::uint64_t region_bytes() const;
  std::uint64_t region_size(unsigned p) const {
    return wide_ ? wide_region_.size(p) : narrow_region_.size(p);
  }

  std::size_t chunks_ = 0;
  std::uint64_t merge_block_bytes_ = merge_block_bytes;
  unsigned ordinal_bits_ = 0;
  std::uint64_t ref_mask_ = ~std::uint64_t{0};  // of a held line reference
  bool wide_ = false;
  // Written between phases.
  hash_range range_{0, 0};
  mem_array<std::uint64_t> incoming_;  // the wave's labels in partition p
  unsigned counted_below_ = 0;         // the partitions below it that count() counted for this wave
  mem_array<std::uint64_t> planned_;   // capacities the region grows to
  std::array<unsigned, most_tasks + 1> task_begin_{};  // task t's first partition
  std::size_t task_count_ = 0;
  std::uint64_t fullest_ = 0;
  bool grows_ = false, projected_ = false;
  // What the last merges brought, for the projection of the next growth.
  std::uint64_t held_before_ = 0, incoming_total_ = 0, chunks_after_ = 0;
  std::uint64_t last_new_ = 0, last_incoming_ = 0, last_chunks_ = 0, waves_ = 0;
  // Partition p of the region in use: written by the one thread that merges or moves it, read
  // by any between the merges.
  union_region<narrow_entry> narrow_region_;
  union_region<wide_entry> wide_region_;
  // The lines by chunk, counted by thread t in row t during the merges (and by row 0 in a
  // narrowing) and added up between phases. A row counts a line up in the chunk that a merge
  // puts it in and down in the chunk of the line it replaces, so a row's count may wrap below
  // zero: the rows' sum, modulo 2^32, is what the chunk holds, never more than its lines.
  unsigned threads_ = 1;
  mem_array<std::uint32_t> thread_lines_;
  mem_array<std::uint64_t> lines_;
  // The key bytes of the labels listed for chunk c, written between phases as its wave is
  // merged; after add_up_lines(), those of the chunks before c.
  mem_array<position_sets> key_bytes_;
  // The earlier lines a merge found, kept by its threads until the next phase sets them; room
  // for star_bound_ of them, the labels of the wave that count() counted.
  late_stars stars_;
  std::uint64_t star_bound_ = 0;
};

}  // namespace tagsift::internal
