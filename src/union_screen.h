// The screen of a round's union: the windows of every chunk after the first, looked up through
// filters in the union of the lines waiting in the chunks before. Tested by union_screen_test.cpp
// and through the threaded pass.
//
// A window of a chunk is first screened by the bytes that the lines of the chunks before it hold
// at each key position, which the lists gave as they were filed; the few that pass are looked up.
// Where many pass, they are looked up through filters first, which cost a read of the whole
// union to fill: the screen builds them only when a sample of blocks says that as many windows
// pass as the union holds lines, which takes a count of the windows alone (filters_pay()).
//
// The chunks are then screened in stages, each against a filter of only the lines that a window
// of its chunks can star: in a typical listing most labels wait near the end of the file, so the
// early stages screen against few labels or none. When the lines are spread evenly, the stages'
// filters would take too much memory, and one filter serves every chunk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffers.h"
#include "file_io.h"
#include "first_failure.h"
#include "key_filter.h"
#include "pass_options.h"
#include "waiting_union.h"

namespace tagsift::internal {

// The stages of a round's screen: a function of the union's waiting lines per chunk alone. Stage
// s screens the chunks [end(s - 1), end(s)) against a filter of the lines of the chunks before
// its last.
class screen_stages {
 public:
  // Enough that when the lines gather near the end of the file, as in a typical listing, all
  // but the last sixteenth of the chunks are screened against filters of few lines or none;
  // each stage costs a filter, and further stages would spare only a part of that last sixteenth.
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
  // Phase: adds the lines of slice `slice` to the filters of the stages that hold them. Safe
  // while other threads add other slices.
  void add(const waiting_union& lines, const screen_stages& stages, unsigned slice);
  // Between phases, after every partition is added: the view of stage s's filter, with the byte
  // sets of a chunk it screens.
  filter_view view(unsigned s, const position_sets& sets) const { return filters_[s].view(sets); }

 private:
  std::array<shared_filter, screen_stages::most_stages> filters_;
};

// A view that passes every window that its byte sets pass, for a screen without filters: each
// such window is looked up in the union.
filter_view unfiltered_view(const position_sets& sets);

// Whether the filters pay for the read of the union that fills them: when the windows that pass
// the byte sets, `passing` of `sampled` in the sample, would be at least the union's `lines` over
// the `screened` windows of the chunks to screen. A function of these counts alone, so that every
// run of a file on the same chunks takes the same way.
bool filters_pay(std::uint64_t passing, std::uint64_t sampled, std::uint64_t screened,
                 std::uint64_t lines);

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
  // other threads). The inside of a hole is not read: from a block's first window inside one to
  // the hole's end, every window reads a zero byte first and so has key 0, which one lookup
  // stands for. Returns 0 or the failure.
  io_status run(std::size_t c, const waiting_union& lines, const filter_view& view,
                std::vector<plan_part>& parts, screen_scratch& scratch) const;
  // Counts in *passing the windows [from, from + windows) of chunk c (at most the scratch's
  // block of them) that pass the byte sets, its labelled line starts passed over as run()
  // passes them; from is the chunk's start or the end of a hole. Returns 0 or the failure of
  // the read.
  io_status count_passing(std::size_t c, std::uint64_t from, std::uint64_t windows,
                          const position_sets& sets, const std::vector<plan_part>& parts,
                          screen_scratch& scratch, std::uint64_t* passing) const;
};

}  // namespace tagsift::internal
