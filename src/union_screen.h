// The screen of a round's union: the windows of every chunk after the first, looked up through
// filters in the union of the lines waiting in the chunks before. Tested by union_screen_test.cpp
// and through the threaded pass.
//
// The chunks are screened in stages, each against a filter of only the lines that a window of its
// chunks can star: in a typical listing most labels wait near the end of the file, so the early
// stages screen against few labels or none. When the lines are spread evenly, the stages' filters
// would take too much memory, and one filter serves every chunk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffers.h"
#include "file_io.h"
#include "first_failure.h"
#include "label_filter.h"
#include "label_pass.h"
#include "waiting_union.h"

namespace tagsift::internal {

// The stages of a round's screen: a function of the union's waiting lines per chunk alone. Stage
// s screens the chunks [end(s - 1), end(s)) against a filter of the lines of the chunks before
// its last.
class screen_stages {
 public:
  // Enough that when the lines gather near the end of the file, as in a typical listing, all
  // but the last sixteenth of the chunks are screened against filters of few lines or none;
  // each stage costs a filter and 10 KiB of byte sets (5 positions of 32 bytes, for each of the
  // 64 partitions), and further stages would spare only a part of that last sixteenth.
  static constexpr unsigned most_stages = 16;
  // The stages' filters together hold each line at most this many times, or one filter serves
  // every chunk: the round's budget counts a line's filter bytes for so many copies.
  static constexpr unsigned most_copies = 2;

  // From lines[c], the union's waiting lines in chunk c, for `chunks` chunks. False when the
  // memory cannot be had.
  bool init(memory_source& memory, const std::uint64_t* lines, std::size_t chunks);

  unsigned count() const { return stages_; }
  // The stage that screens chunk c.
  unsigned stage_of(std::size_t c) const {
    return static_cast<unsigned>(((c + 1) * stages_ + chunks_ - 1) / chunks_ - 1);
  }
  // The first stage whose filter holds the lines of chunk c (count() when none does).
  unsigned first_holding(std::size_t c) const {
    return static_cast<unsigned>(
        std::min<std::size_t>(((c + 2) * stages_ + chunks_ - 1) / chunks_ - 1, stages_));
  }
  // The lines in stage s's filter.
  std::uint64_t labels(unsigned s) const { return before_[end(s) - 1]; }
  // Whether a window of chunk c can star a line at all.
  bool screens(std::size_t c) const { return before_[c] != 0 && labels(stage_of(c)) != 0; }

 private:
  std::size_t end(unsigned s) const { return (s + 1) * chunks_ / stages_; }

  std::size_t chunks_ = 0;
  unsigned stages_ = 1;
  mem_array<std::uint64_t> before_;  // the lines of the chunks before chunk c, for c <= chunks
};

// The filters of a round's stages, filled from the union partition by partition.
class stage_filters {
 public:
  // False when the memory cannot be had.
  bool init(memory_source& memory, const screen_stages& stages);
  // Phase: adds the lines of slice s to the filters of the stages that hold them. Safe while
  // other threads add other slices.
  void add(const waiting_union& lines, const screen_stages& stages, unsigned s);
  // Between phases, after every partition is added: the view of stage s's filter.
  filter_view view(unsigned s) const;

 private:
  using position_sets = std::array<byte_set, label_width>;
  std::array<shared_filter, screen_stages::most_stages> filters_;
  // The byte sets of the lines whose first stage is s, of slice p: written by the thread that
  // adds slice p.
  std::array<std::array<position_sets, slices>, screen_stages::most_stages> sets_{};
};

// A thread's buffers for screening chunks in blocks of up to `block` windows, read into
// read_buf (block + window_slack bytes, which it does not own: its walker's, whose walks never
// run beside its screens).
struct alignas(128) screen_scratch {
  bool init(memory_source& memory, std::size_t block, unsigned char* read_buf);
  unsigned char* buf = nullptr;
  mem_array<std::uint32_t> candidates;
  mem_array<std::uint64_t> no_starts;  // all clear: no window is a label start here
  mem_array<std::uint64_t> skip;       // the block's labelled line starts, which are not looked up
};

// What screening a chunk reads and where it stars.
struct chunk_screen {
  file_io& file;
  std::uint64_t length;  // the file's
  std::size_t block;     // windows a read, at most the scratch's block
  bool vector_code;      // the vector line feed scan (SSE2), as walk_options has it
  bool vector_screen;    // the AVX2 screen: vector_code on a processor that has AVX2
  const first_failure* stop;
  pass_progress* progress;
  // The file's holes, for read_blocks: the windows inside one all have key 0, so the first of
  // them stars what they all do.
  const std::vector<byte_range>* holes;

  // Screens the windows [part.begin, part.end) of chunk c against the union through view: a
  // window that names a waiting line of an earlier chunk stars it in parts (bits shared with the
  // other threads). Returns 0 or the failure.
  io_status run(std::size_t c, const waiting_union& lines, const filter_view& view,
                std::vector<plan_part>& parts, screen_scratch& scratch) const;
};

}  // namespace tagsift::internal
