// The forward walk of the reading phase over one range of windows, and the scratch it needs.
// Tested by walker_test.cpp and through the label pass (label_pass_test.cpp, the fuzz
// target).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "buffers.h"
#include "file_io.h"
#include "first_failure.h"
#include "key_filter.h"
#include "label_bytes.h"
#include "label_plan.h"
#include "pass_options.h"
#include "pending_table.h"

namespace tagsift::internal {

// Bytes a window buffer holds past its block: the window overlap, the padding byte and
// whole-word loads, rounded up to the 64-byte steps of the line feed scan.
inline constexpr std::size_t window_slack = 128;

// Reads the bytes that the windows [s, e) of a file of `length` bytes cover into buf (e - s +
// window_slack bytes), past its end as 0xFF, and says whether a zero byte is among them.
io_status read_windows(file_io& file, std::uint64_t s, std::uint64_t e, std::uint64_t length,
                       unsigned char* buf, bool* zeros);

// Reads the windows [begin, end) of a file of `length` bytes into buf (block + window_slack
// bytes), `block` windows at a time, and calls visit(s, len, zeros, next) for each block in file
// order: its first window, its windows, whether a zero byte is among its bytes, and where the
// next block starts. Stops at a failed read, at a failure of another thread (when stop is not
// null), or when visit returns false. Returns 0 or the failure.
//
// With holes (the file's, in file order; null: none), the inside of a hole is not read. A block
// ends where a hole begins, and one that begins in a hole, at a line start (*at_line_start, which
// visit keeps for the next block: only a hole's first byte can start a line), is its one window.
// Where a block would begin inside a hole at no line start, every window from there to the
// hole's end (or `end`) reads a zero byte first and so has key 0: they stand as one window of
// zero bytes in buf, visited with len 1 and next at that end, in place of reading them. Sound
// only while the holes read as zeros: a writer that fills one in after the look changes the
// file's stamp, which the driver checks before the first write.
template <typename Visit>
io_status read_blocks(file_io& file, std::uint64_t begin, std::uint64_t end, std::uint64_t length,
                      std::size_t block, unsigned char* buf, const first_failure* stop,
                      const std::vector<byte_range>* holes, const bool* at_line_start,
                      Visit&& visit) {
  if (holes && holes->empty()) holes = nullptr;
  for (std::uint64_t s = begin; s < end;) {
    if (stop) {
      if (io_status st = stop->get()) return st;
    }
    std::uint64_t e = std::min<std::uint64_t>(s + block, end);
    if (holes) {
      const std::uint64_t over = *at_line_start ? s : std::min(hole_end_at(*holes, s), end);
      if (over != s) {
        // The screens and the line feed scan read up to a 64-byte step past a block's first
        // window, within the slack.
        std::memset(buf, 0, window_slack);
        if (!visit(s, std::size_t{1}, true, over)) return 0;
        s = over;
        continue;
      }
      e = std::min(e, std::max(data_end_at(holes, s), s + 1));
    }
    bool zeros = false;
    if (io_status st = read_windows(file, s, e, length, buf, &zeros)) return st;
    if (!visit(s, static_cast<std::size_t>(e - s), zeros, e)) return 0;
    s = e;
  }
  return 0;
}

// Where a walk hands the labels still waiting for a recurrence when it reaches the end of its
// range: a later range may hold it. A sink takes the labels of one range's walk alone.
class waiting_sink {
 public:
  virtual ~waiting_sink() = default;
  // Takes the waiting labels of the table (key to the part's own ordinal); false when the memory
  // for them cannot be had.
  virtual bool take(const pending_table& table) = 0;
  // Takes `count` labels in file order, keys[k] on the line of ordinal ordinals[k], handed on
  // without a table while no window of the range can recur them but a later label's own: a
  // label may then come more than once, and each of its lines but the last is recurred by the
  // next. False when the memory for them cannot be had.
  virtual bool take_in_order(const label_key* keys, const std::uint64_t* ordinals,
                             std::size_t count) = 0;
  // Drops every label that take_in_order took: the walk goes back to the start of its range,
  // with a table.
  virtual void give_back_in_order() = 0;
};

struct walk_options {
  std::size_t block_size = std::size_t{1} << 20;          // bytes of windows per read
  std::size_t max_pending = std::size_t{1} << 20;         // labels waiting at once in one walk
  unsigned filter_word_bits = key_filter::max_word_bits;  // the filter's largest size
  bool vector_code = true;
  pass_progress* progress = nullptr;
  // Set by another thread to a failure: the walk stops at its next block and returns it.
  const first_failure* stop = nullptr;
  // Whether a full table ends the walk (walk_end::table_full), instead of leaving the lines that
  // no longer fit to further walks, which read the rest of the range again. A walk without a
  // sink then also ends after its first block (walk_end::table_would_fill) when no window of
  // that block can recur one of its labels and their count, at the block's share of the range,
  // would pass max_pending: a file of labels that never recur fills the table that way, and is
  // better read another way from the start than after the table fills.
  bool full_ends_walk = false;
  // The file's holes, in file order, as file_io::holes gave them; null: none. Read by every
  // walk, never changed while one runs.
  const std::vector<byte_range>* holes = nullptr;
};

// How a walk that returned 0 ended.
enum class walk_end {
  decided,     // every line of the range is decided, or handed on as waiting
  table_full,  // full_ends_walk was set and the table filled: the range is not decided
  // full_ends_walk was set and the first block's labels would fill the table: the range is not
  // decided.
  table_would_fill,
};

// One walker a thread: it keeps its buffers, table and filter from one range to the next.
// Not safe for concurrent use.
class alignas(128) label_walker {
 public:
  label_walker(memory_source& memory, const walk_options& options);
  // Takes the scratch for ranges of up to `windows` windows of a file of `length` bytes. False
  // when the memory cannot be had.
  bool init(std::uint64_t length, std::uint64_t windows);

  // Decides the labelled lines that start in [part->begin, part->end) as far as the windows of
  // that range allow: a label that recurs there gets the star form, and the others are handed
  // to `waiting` (when null, they are left blank: the range ends the file's windows). Sets the
  // part's counts and bits, and *end (when not null) to how it ended. Returns 0 or the failure.
  //
  // With a sink, the walk first keeps for each key position the set of the bytes that its
  // labels so far hold there, and screens each block's windows by them, the windows at label
  // starts passed over: while none passes, no window recurs a label but an equal later label's
  // own, and the block's labels go to take_in_order with no table and no filter. At the first
  // block where one passes, the walk goes on with the table, from the range's start again
  // (after give_back_in_order) when that block is not the range's first.
  //
  // With holes in the options, the inside of a hole is not read (read_blocks): what the windows
  // there do is what the first of them does (recur each waiting label of key 0, all of whose
  // lines start before it).
  io_status walk(file_io& file, plan_part* part, waiting_sink* waiting, walk_end* end = nullptr);

  // Walks of a range made so far: a range takes more than one when its labels overflow the
  // table. Where the table could not grow for want of memory, the walks a range would take are
  // projected from how far the last one got, and a range that would read its windows more than
  // most_range_reads times over fails with ENOMEM instead, at once: each further walk reads the
  // rest of the range again, and a table a little short of its labels reads it many times over
  // (doc/design.md).
  static constexpr std::uint64_t most_range_reads = 12;
  std::uint64_t walks() const { return walks_; }

  // The buffer of the walk's reads, of block_windows() + window_slack bytes, set by init. Another
  // step of the same thread may read into it between walks.
  unsigned char* read_buffer() { return buf_.get(); }
  std::size_t block_windows() const { return block_; }

 private:
  // What one walk of a range keeps while it runs.
  struct range_walk {
    plan_part* part = nullptr;
    waiting_sink* waiting = nullptr;
    bool first = true;                // the range's first walk, which counts its lines
    bool direct = false;              // labels go to take_in_order as they are found
    bool restart = false;             // a block after the first passed the byte sets
    bool foresee = false;             // the next block is looked at for table_would_fill
    bool would_fill = false;          // and it said so
    io_status failure = 0;            // of take_in_order
    std::uint64_t counted = 0;        // where the progress counted so far ends
    std::size_t starts_in_block = 0;  // undecided labels of the current block
    bool left_out = false;            // lines were left for a further walk
    bool short_of_memory = false;     // for want of memory for the table, below its bound
    std::uint64_t resume_start = 0;   // where that walk starts: the first line left out
    std::uint64_t resume_ordinal = 0;
  };

  io_status walk_from(file_io& file, range_walk& w, std::uint64_t start, std::uint64_t ordinal);
  template <bool zeros>
  void block(range_walk& w, const unsigned char* buf, std::uint64_t s, std::size_t len,
             bool* at_line_start, std::uint64_t* ordinal);
  template <bool zeros, bool vector>
  std::size_t find_labels(range_walk& w, const unsigned char* buf, std::uint64_t s, std::size_t len,
                          bool* at_line_start, std::uint64_t* ordinal);
  template <bool zeros>
  bool hand_on(range_walk& w, const unsigned char* buf, std::uint64_t s, std::size_t len);
  template <bool zeros>
  bool none_recurred(const unsigned char* buf, std::size_t len, std::size_t count);
  template <bool zeros>
  bool fills_table(range_walk& w, const unsigned char* buf, std::size_t len);
  void start_table();
  void refill_filter();
  template <bool zeros>
  void resolve(range_walk& w, const unsigned char* buf, std::uint64_t s, std::size_t candidates);
  void apply(range_walk& w, std::size_t resolved);
  void add_line(range_walk& w, label_key key, std::uint64_t offset, std::uint64_t ordinal);

  memory_source& memory_;
  walk_options options_;
  std::uint64_t length_ = 0;  // the file's
  std::size_t block_ = 0;     // windows looked at per read
  bool vector_screen_ = false;
  pending_table table_;
  key_filter filter_;
  std::size_t starts_capacity_ = 0;  // entries of the per-block lists of starts and resolutions
  mem_array<unsigned char> buf_;
  mem_array<std::uint32_t> candidates_;
  mem_array<std::uint64_t> start_bits_;         // the offsets of undecided labels as bits
  mem_array<std::uint64_t> start_ordinals_;     // their lines' ordinals, and one more entry
  mem_array<label_key> start_keys_;             // and their labels
  mem_array<std::uint64_t> resolved_ordinals_;  // lines whose label found its recurrence
  // The bytes at each key position of the labels handed on in order by the walk under way.
  std::array<byte_set, label_width> held_bytes_{};
  std::uint64_t walks_ = 0;
  bool table_fresh_ = true;             // nothing has been put in the table or the filter yet
  std::size_t added_since_refill_ = 0;  // labels added to the filter since it was last emptied
};

}  // namespace tagsift::internal
