// The words the pass and its callers share: the label's width, the options of a pass, and what
// the writing phase reports. The API (label_pass.h) and every room of the pass include it; it
// includes only the seams the options name. Checked through the tests that set options: each
// option's effect by label_pass_test.cpp and readings_test.cpp, the write report by
// writing_phase_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffers.h"
#include "machine_limits.h"
#include "progress_count.h"

namespace tagsift {

inline constexpr std::size_t label_width = 5;

// Whether the threaded stage's screen looks the windows up through filters of the union: where
// a sample of the file says they pay, always, or never. The results are the same either way.
enum class screen_filters { by_sample, built, skipped };

struct pass_options {
  // Bytes moved by one read or write; the two phases each hold one block.
  std::size_t block_size = std::size_t{1} << 20;
  // Most labels that may await a recurrence at once in one walk. Beyond it the lines from the
  // first one left out are decided by a further read of the rest of the range, so memory stays
  // bounded. 0: 2^20, or in the threaded stage as many as a chunk can hold; never more than the
  // 2^22 a walk's table counts.
  std::size_t max_pending = 0;
  // Whether the processor's vector instructions may be used where it has them; the results
  // are the same either way.
  bool vector_code = true;
  // Where the memory comes from; null: the kernel.
  memory_source* memory = nullptr;
  // Threads for the reading and the writing: 0 picks them from the machine's CPUs, with none
  // beside the caller's for a file of a few MiB per thread.
  unsigned threads = 0;
  // The machine the pass runs on, as the driver read it: its CPUs, and the memory it has and its
  // limits leave, from which the reading chooses its way through the file. The default is a
  // machine of one CPU and no known memory, so that a pass is the same wherever it runs.
  machine_limits machine = {};
  // Windows walked by one task of the threaded stage; 0 picks it from the file's size. A
  // nonzero size takes the threaded stage even with one thread.
  std::uint64_t chunk_size = 0;
  // Most waiting labels the threaded stage gathers into one round's union (and four times as
  // many into its lists); past it, they are split by hash ranges and finished in further rounds.
  // 0: as many as the memory budget holds.
  std::uint64_t round_labels = 0;
  // Bytes the threaded stage's union and a wave's lists may take at once; past it, as above.
  // 0: an eighth of the machine's memory, or under a limit most of what it leaves the union.
  std::uint64_t round_bytes = 0;
  // Bytes the lists of one wave of the threaded stage's chunks grow to, which sets how many
  // chunks a wave takes beyond the least (two a thread, eight on one); the budget above still
  // bounds them. 0: about an eighth of the bytes the union holds, and after a round's first wave
  // at least eight chunks a thread while their lists fit the budget's headroom and 16 MiB.
  std::uint64_t wave_list_bytes = 0;
  // Most labels one partition of the threaded stage's union may hold; past it, as above. 0: as
  // many as a partition can name, which no file reaches.
  std::uint64_t partition_labels = 0;
  // Most bits a line reference of the threaded stage's union may take in an 8-byte entry; a file
  // whose references need more takes 16-byte entries. 0: as many as an entry holds.
  unsigned line_ref_bits = 0;
  // Whether the threaded stage's screen builds its filters.
  screen_filters union_filters = screen_filters::by_sample;
  // Where to count the work done; null: nowhere.
  pass_progress* progress = nullptr;
};

// Where the pass takes its memory: the options' source, or the kernel.
inline memory_source& memory_of(const pass_options& options) {
  return options.memory ? *options.memory : system_memory();
}

// What the writing phase did, besides the status it returns.
struct write_report {
  bool changed = false;                // a write was made that may have changed the file
  bool read_failed = false;            // the failure returned was that of a read
  std::uint64_t unfit_stars = 0;       // labels that earned the star form but had no room for it
  std::uint64_t first_unfit_line = 0;  // 1-based line number of the first of them
  // Counted by count_forms only: the lines whose bytes the star form, and the blank form, would
  // change.
  std::uint64_t starred_lines = 0;
  std::uint64_t blanked_lines = 0;
};

}  // namespace tagsift
