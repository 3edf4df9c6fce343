// The ways the reading phase may take through a file, chosen once before it starts: from the
// file's length, the options and the machine (pass_options::machine), an ordered list of
// readings, each complete, the cheapest first. plan_labels takes them in turn, a later one only
// when the one before could not have its memory (or, for the one walk that gives up on a full
// table, when the table filled). Tested by readings_test.cpp.
//
// What a reading on the chunks costs is counted in rounds on one thread: a round is a walk and a
// screen of the whole file, and the merges of every waiting label into the rounds' unions cost
// a few rounds in all; the rounds are the waiting labels over what the budget holds of them,
// and the threads divide it. Before the reading no label has been seen: a file of L bytes of data
// is counted at the most labels it can hold, about L / 6, all waiting, which is what makes rounds
// matter.
// The one walk costs less than any of it, but on a file that can hold more labels than its
// table, it may fill the table and go no further: on one thread it goes first then, and gives
// up at a full table; with more threads it is only the last way, whose memory is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chunk_layout.h"
#include "walker.h"

namespace tagsift::internal {

enum class reading_way {
  one_walk,          // one walk over the whole file, its table bounded: always decides it
  one_walk_or_full,  // the one walk, given up as soon as its table fills
  chunks,            // the threaded stage, in rounds
};

struct reading {
  reading_way way = reading_way::one_walk;
  unsigned threads = 1;
  chunk_layout layout;                // of the chunks (chunks only)
  walk_options walk;                  // of the one walk, or of every chunk walk
  std::size_t wave_chunks = 0;        // chunks walked before a merge (chunks only)
  std::size_t write_block = 0;        // bytes of one write of the writing phase after it
  std::uint64_t byte_budget = 0;      // bytes the union and a wave's lists may take at once
  std::uint64_t label_budget = 0;     // labels a round's union may hold
  std::uint64_t partition_bound = 0;  // labels one partition of the union may hold
  std::uint64_t cost = 0;             // of the chunks, in thousandths of a round on one thread
  std::string why;                    // why it comes where it does, for a reader of the list
};

// Bytes of a budget a waiting label of the union takes: about 13 at the peak (bench/README.md),
// but the budget is met with the union's region counted old beside new while it grows
// (measured by the rounds that a budget gave: doc/design.md).
inline constexpr std::uint64_t budget_bytes_a_waiting_label = 32;

// The readings of a file of `length` bytes, whose holes are `holes` (in file order; null: none),
// under `options`, on options.machine, in the order they are to be tried; never empty, and the
// last is the one walk, whose memory is bounded whatever the file. The same arguments give the
// same list.
std::vector<reading> readings_for(std::uint64_t length, const pass_options& options,
                                  const std::vector<byte_range>* holes = nullptr);

}  // namespace tagsift::internal
