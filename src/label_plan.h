// What the reading phase decides and the writing phase writes: the plan of a pass, one part per
// range of the file, each with one bit per labelled line of the range for its form. Tested
// through the pass (label_pass_test.cpp, threaded_stage_test.cpp), whose every result is a
// plan written.
//
// A plan is filled by one thread or many, in phases one after the other. The one walk fills its
// single part on the caller's thread. The threaded stage (threaded_stage.cpp, whose opening
// comment numbers its steps) fills one part per chunk: step 1 sets the ranges; step 2, the walk,
// gives each part to one thread, which writes that part alone, bits and counts, with plain
// writes; step 4, the merge, keeps the stars it finds for lines of earlier chunks (late_stars.h),
// and the phase after it sets them with plain writes, each run of chunks by one thread that
// no other phase's thread writes the bits of meanwhile; step 5, the screen, sets bits of the
// parts of earlier chunks from every thread at once, with shared writes (line_bits::set_shared),
// in a phase of its own. A round after the first
// walks each part again: its plain writes go to words that the shared writes of the round before
// set, and its counts are made again. Plain and shared writes to the same words are kept apart
// only by that order: worker_pool::run returns once every task of a phase has ended, so each
// phase sees all that the ones before it wrote, and no phase's plain writes meet another thread's
// writes. finish_plan (reading_phase.cpp) then makes the file-wide counts on the caller's thread,
// and the writing phase only reads the plan.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffers.h"
#include "file_io.h"

namespace tagsift {

// One bit per labelled line, all clear at first. Backed by zero pages until bits are set, so a
// large file whose bits are mostly clear costs little memory. set and set_if are plain writes:
// no other thread may write the same word at the same time. set_shared may run on any number of
// threads at once, and never beside a plain write to its word. test reads only what the phases
// before it wrote.
class line_bits {
 public:
  line_bits() = default;
  // Room for `count` bits, all clear; false when the memory cannot be had.
  bool reset(memory_source& memory, std::uint64_t count) {
    memory_ = memory.get(static_cast<std::size_t>(words_for(count)) * sizeof(std::uint64_t),
                         memory_use::sparse);
    words_ = memory_.as<std::uint64_t>();
    return words_ != nullptr;
  }
  // The words that room for `count` bits takes.
  static std::uint64_t words_for(std::uint64_t count) { return count / 64 + 1; }
  // Room for bits in words_for(count) words at `words`, zeroed memory shared with other bits that
  // outlives these (label_plan::part_bits), all clear: many ranges then take one mapping.
  void place(std::uint64_t* words) {
    memory_ = zeroed_memory();
    words_ = words;
  }
  void set(std::uint64_t i) { set_if(i, true); }
  // set(i), safe while other threads set bits of the same words with set_shared. A bit set
  // already is only read: many windows may recur a line starred before, and each is spared the
  // atomic write and the pull of its word from the other threads' caches.
  void set_shared(std::uint64_t i) {
    std::atomic_ref<std::uint64_t> word(words_[i >> 6]);
    const std::uint64_t bit = std::uint64_t{1} << (i & 63);
    if ((word.load(std::memory_order_relaxed) & bit) == 0) {
      word.fetch_or(bit, std::memory_order_relaxed);
    }
  }
  // Fetches the word of bit i for a set_shared() soon after.
  void prefetch(std::uint64_t i) const { __builtin_prefetch(&words_[i >> 6], 1); }
  // set(i) when `really`, without a branch.
  void set_if(std::uint64_t i, bool really) { words_[i >> 6] |= std::uint64_t{really} << (i & 63); }
  bool test(std::uint64_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  // The words of the bits, bit i at bit i % 64 of word i / 64, for a reader that tests many in a
  // loop and keeps the pointer where stores of its own cannot be taken to change it.
  const std::uint64_t* words() const { return words_; }
  // Whether reset has not yet given it room.
  bool empty() const { return words_ == nullptr; }

 private:
  zeroed_memory memory_;
  std::uint64_t* words_ = nullptr;
};

// The decisions for the lines that start in one range of the file. Each field says who writes
// it, in which phase, and how; "the walk" is label_walker::walk of this part (walker.cpp),
// on one thread, and "the steps" are those of the threaded stage. Every field is read by the
// writing phase, which writes none.
struct plan_part {
  // The first offset of the range, and the offset past it. Plain: the one walk's end by
  // plan_in_one_walk before its walk (begin stays 0), the threaded stage's by step 1 before any
  // of its threads starts. Read by every later phase.
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  // The file-wide ordinal of its first labelled line, and the line feeds before the range.
  // Plain: finish_plan, after the reading, from the counts of the parts before it.
  std::uint64_t first_ordinal = 0;
  std::uint64_t lines_before = 0;
  // Labelled lines that start in the range, and line feeds in the range. Plain: the walk, which
  // clears them when it starts and counts them on its first pass over the range (again after a
  // restart with the table), in every round of step 2. Read by finish_plan.
  std::uint64_t labelled_lines = 0;
  std::uint64_t line_feeds = 0;
  // The offset of its last labelled line, when it has one. Plain: the walk, as it counts the
  // lines. Read by finish_plan.
  std::uint64_t last_label_start = 0;
  // Whether begin is the start of a line. Plain: the walk, before its first block. Read by the
  // screen of step 5.
  bool begins_line = false;
  // Per labelled line of the range, by its ordinal in the range: set for the star form. Given its
  // room, plain, by step 1 before any of its threads starts, or by the walk the first time it
  // walks a part that has none (the one walk's). Set by the walk with plain writes
  // (set_if, set) for the lines it decides, in every round of step 2, and never cleared: a later
  // round keeps the stars of the rounds before. Set for a line whose label a line of a later
  // chunk holds too, as step 4's merge finds it, with plain writes in the phase after the merge
  // (waiting_union::set_stars), by the one task that owns a run of chunks that holds this one;
  // and with shared writes (set_shared) by the screen of step 5 (chunk_screen::run), for a line
  // that a window of a later chunk recurs, from every thread at once, into the parts of earlier
  // chunks.
  line_bits starred;
};

// What the reading phase found: written by plan_labels and the stages it runs, on the caller's
// thread between their phases; read by the writing phase.
struct label_plan {
  std::uint64_t length = 0;            // the file's length when it was read
  std::uint64_t labelled_lines = 0;    // lines that have a label field (finish_plan)
  std::uint64_t last_label_start = 0;  // offset of the last of them (finish_plan)
  std::uint64_t passes = 0;            // walks of the file (threaded: of chunks) the plan took
  std::uint64_t rounds = 0;            // rounds of the threaded stage; 0 when it was not used
  std::uint64_t filtered_rounds = 0;   // of those, the ones whose screen built its filters
  unsigned threads = 1;                // threads the reading took
  std::size_t write_block = 0;         // bytes of a write, chosen with the reading; 0: the options'
  std::vector<plan_part> parts;        // in file order, covering every line start
  zeroed_memory part_bits;             // every part's bits, where place_part_bits placed them

  // Whether the labelled line of this file-wide ordinal gets the star form. Once finish_plan has
  // counted the parts.
  bool starred(std::uint64_t ordinal) const {
    auto after =
        std::upper_bound(parts.begin(), parts.end(), ordinal,
                         [](std::uint64_t o, const plan_part& p) { return o < p.first_ordinal; });
    while (after != parts.begin()) {
      const plan_part& part = *--after;
      if (ordinal - part.first_ordinal < part.labelled_lines) {
        return part.starred.test(ordinal - part.first_ordinal);
      }
    }
    return false;
  }
};

namespace internal {

// Gives every part of plan, its range set, room for the bits of the labelled lines that can start
// in that range of a file whose holes are `holes` (most_labels_in, sizes.h), all in one mapping
// that plan->part_bits holds; false when it cannot be had. One mapping a part would cost a
// mapping for every chunk, each MiB of a sparse file's holes among them. Each part's words are
// its own, so that no two parts' writes meet in a word.
bool place_part_bits(memory_source& memory, const std::vector<byte_range>* holes, label_plan* plan);

}  // namespace internal
}  // namespace tagsift
