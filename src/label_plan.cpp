// The reading phase in linear time: one forward walk over every window of the file, with each
// line's label waiting in a table until a later window names it.
//
// Only the last line carrying a given label can be in doubt (an earlier line with that label is
// always recurred by the later line's own label field), so the table holds at most one line per
// label. Windows are screened by a counting Bloom filter small enough to stay in cache; only the
// windows that pass it are looked up, in a separate step, in file order and with prefetching.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "label_bytes.h"
#include "label_filter.h"
#include "label_pass.h"
#include "pending_table.h"
#include "window_screen.h"

namespace tagsift {

bool line_bits::reset(memory_source& memory, std::uint64_t count) {
  memory_ = memory.get(static_cast<std::size_t>(count / 64 + 1) * sizeof(std::uint64_t));
  words_ = memory_.as<std::uint64_t>();
  return words_ != nullptr;
}

namespace internal {
namespace {

// How far ahead of its use a table slot or filter count is fetched.
constexpr std::size_t prefetch_ahead = 16;

// The most labelled lines that can start among n window offsets: each takes at least six bytes.
std::size_t most_starts(std::size_t n) { return n / (label_width + 1) + 2; }

// One forward walk over the windows, and the decisions it makes.
class planner {
 public:
  planner(file_io& file, const pass_options& options, label_plan* plan)
      : file_(file),
        memory_(options.memory ? *options.memory : system_memory()),
        plan_(plan),
        block_(std::clamp(options.block_size, min_block, max_block)),
        max_pending_(options.max_pending),
        vector_(options.vector_code) {
#ifdef TAGSIFT_AVX2
    vector_screen_ = options.vector_code && have_avx2();
#endif
  }

  io_status run() {
    std::uint64_t n = 0;
    if (io_status st = file_.size(&n)) return st;
    plan_->length = n;
    if (!plan_->starred.reset(memory_, n / (label_width + 1) + 2)) return ENOMEM;
    if (n < label_width) return 0;  // not even one label field

    block_ = static_cast<std::size_t>(std::min<std::uint64_t>(block_, n));
    starts_capacity_ = most_starts(block_);
    // Room for the window overlap, the padding byte and whole-word loads, rounded up to the
    // 64-byte steps of the line feed scan.
    buf_ = mem_array<unsigned char>(memory_, block_ + 128);
    candidates_ = mem_array<std::uint32_t>(memory_, block_ + 8);
    start_bits_ = mem_array<std::uint64_t>(memory_, block_ / 64 + 2);
    start_ordinals_ = mem_array<std::uint64_t>(memory_, starts_capacity_ + 1);
    start_keys_ = mem_array<label_key>(memory_, starts_capacity_);
    resolved_keys_ = mem_array<label_key>(memory_, starts_capacity_);
    resolved_ordinals_ = mem_array<std::uint64_t>(memory_, starts_capacity_);
    const std::uint64_t most_labels = n / (label_width + 1) + 1;
    if (!buf_ || !candidates_ || !start_bits_ || !start_ordinals_ || !start_keys_ ||
        !resolved_keys_ || !resolved_ordinals_ || !filter_.init(memory_, most_labels) ||
        !table_.init(memory_, max_pending_)) {
      return ENOMEM;
    }

    std::uint64_t start = 0, ordinal = 0;
    for (;;) {
      ++plan_->passes;
      if (io_status st = walk(start, ordinal)) return st;
      if (!left_out_) break;
      // A further walk starts at the first line left out. It must have made progress, or it
      // would only walk the same lines again: that happens when not even one more label could
      // join the table, for want of memory.
      if (resume_start_ == start && plan_->passes > 1) return ENOMEM;
      start = resume_start_;
      ordinal = resume_ordinal_;
    }
    return 0;
  }

 private:
  // Decides every labelled line from the one at `start` (whose ordinal is given) on, as far as
  // the table allows; sets left_out_ when lines were left for a further walk.
  io_status walk(std::uint64_t start, std::uint64_t ordinal) {
    const std::uint64_t n = plan_->length;
    // The last window starts label_width - 1 bytes before the end and ends in the padding byte.
    const std::uint64_t window_end = n - (label_width - 1) + 1;
    if (!first_walk()) {  // the first starts on fresh memory, which is clear
      table_.clear();
      filter_.clear();
    }
    left_out_ = false;
    bool at_line_start = true;
    for (std::uint64_t s = start; s < window_end;) {
      const std::uint64_t e = std::min<std::uint64_t>(s + block_, window_end);
      const std::size_t len = static_cast<std::size_t>(e - s);
      // The windows need label_width - 1 bytes past the block; the look at the window after a
      // line start, one more.
      const std::size_t data =
          static_cast<std::size_t>(std::min<std::uint64_t>(e + label_width, n) - s);
      unsigned char* buf = buf_.get();
      if (io_status st = read_exact(file_, s, buf, data)) return st;
      std::memset(buf + data, past_end, 128 - label_width);
      const bool zeros = std::memchr(buf, 0, data) != nullptr;
      if (zeros) {
        block<true>(buf, s, len, &at_line_start, &ordinal);
      } else {
        block<false>(buf, s, len, &at_line_start, &ordinal);
      }
      s = e;
    }
    return 0;
  }

  template <bool zeros>
  void block(const unsigned char* buf, std::uint64_t s, std::size_t len, bool* at_line_start,
             std::uint64_t* ordinal) {
    starts_in_block_ = vector_ ? find_labels<zeros, true>(buf, s, len, at_line_start, ordinal)
                               : find_labels<zeros, false>(buf, s, len, at_line_start, ordinal);
    const std::size_t candidates = screen_windows<zeros>(buf, len, filter_, start_bits_.get(),
                                                         candidates_.get(), vector_screen_);
    resolve<zeros>(buf, s, candidates);
  }

  // Finds the labelled line starts among the block's first len offsets. A label that the very
  // next window repeats (six equal bytes, as in a line of six spaces) is decided at once; the
  // others are listed, and added to the filter so that it holds every label that a window of
  // this block might need.
  template <bool zeros, bool vector>
  std::size_t find_labels(const unsigned char* buf, std::uint64_t s, std::size_t len,
                          bool* at_line_start, std::uint64_t* ordinal) {
    // Locals, so that the stores below need not be assumed to change them.
    const std::uint64_t label_end = plan_->length - label_width;  // the last possible line start
    std::uint64_t* __restrict const start_ordinal = start_ordinals_.get();
    label_key* __restrict const start_key = start_keys_.get();
    std::uint64_t* __restrict const start_bits = start_bits_.get();
    std::memset(start_bits, 0, (len / 64 + 1) * sizeof(std::uint64_t));
    const bool joining = !left_out_;
    const std::uint64_t first_ordinal = *ordinal;
    std::uint64_t next_ordinal = first_ordinal;
    std::uint64_t last_start = 0;
    std::size_t count = 0;
    bool next_is_start = false;
    auto label_line = [&](std::size_t i) {
      if (s + i > label_end) return;                  // the last line is too short
      if (holds_line_feed(load_le(buf + i))) return;  // a short line: no label field
      const std::uint64_t number = next_ordinal++;
      last_start = s + i;
      const label_key key = key_at<zeros>(buf + i);
      const bool repeated = key == key_at<zeros>(buf + i + 1);
      plan_->starred.set_if(number, repeated);
      // Listed either way, but kept only when undecided.
      start_ordinal[count] = number;
      start_key[count] = key;
      // Marked only while labels can still join the table; the others must not make their
      // windows look like candidates.
      start_bits[i >> 6] |= std::uint64_t{!repeated && joining} << (i & 63);
      count += !repeated;
    };
    if (*at_line_start) label_line(0);
    each_line_start<vector>(buf, len, [&](std::size_t i) {
      if (i == len) {
        next_is_start = true;
      } else {
        label_line(i);
      }
      return true;
    });
    // The replay reads one ordinal past the last start; make it a defined one.
    start_ordinal[count] = 0;
    *at_line_start = next_is_start;
    *ordinal = next_ordinal;
    if (first_walk() && next_ordinal != first_ordinal) {
      plan_->labelled_lines += next_ordinal - first_ordinal;
      plan_->last_label_start = last_start;
    }
    if (joining) {
      for (std::size_t k = 0; k < count; ++k) {
        if (k + prefetch_ahead < count) filter_.prefetch(start_key[k + prefetch_ahead]);
        filter_.add(start_key[k]);
      }
    }
    return count;
  }

  bool first_walk() const { return plan_->passes == 1; }

  // Replays the block in file order: each candidate window resolves the line waiting for it, and
  // a label joins the table after the window at its own line start has been looked up.
  template <bool zeros>
  void resolve(const unsigned char* buf, std::uint64_t s, std::size_t candidates) {
    constexpr std::size_t ahead = prefetch_ahead;
    const std::uint32_t* const cand = candidates_.get();
    const std::uint64_t* const start_ordinal = start_ordinals_.get();
    // Written here, read by nothing else in the loop.
    label_key* __restrict const resolved_key = resolved_keys_.get();
    std::uint64_t* __restrict const resolved_ordinal = resolved_ordinals_.get();
    std::size_t resolved = 0;
    std::size_t next_start = 0;
    for (std::size_t c = 0; c < ahead && c < candidates; ++c) {
      table_.prefetch(key_at<zeros>(buf + (cand[c] & offset_bits)));
    }
    // While the table has room for every label of the block, they join it without a branch.
    const bool room = !left_out_ && table_.make_room(starts_in_block_);
    for (std::size_t c = 0; c < candidates; ++c) {
      if (c + ahead < candidates) {
        table_.prefetch(key_at<zeros>(buf + (cand[c + ahead] & offset_bits)));
      }
      const std::size_t p = cand[c] & offset_bits;
      const bool start = cand[c] >> start_flag_shift;
      const label_key key = key_at<zeros>(buf + p);
      resolved_key[resolved] = key;
      resolved += table_.take(key, &resolved_ordinal[resolved]);
      if (room) {
        table_.insert_if(start, key, start_ordinal[next_start]);
      } else if (start) {
        add_line(key, s + p, start_ordinal[next_start]);
      }
      next_start += start;
      // The lists hold as many entries as the block can hold labels; more resolutions than
      // that (labels of earlier blocks) are applied in batches.
      if (resolved == starts_capacity_) {
        apply(resolved);
        resolved = 0;
      }
    }
    apply(resolved);
  }

  // Stars the lines of the first `resolved` listed resolutions. Resolved labels leave the
  // filter, so that later blocks pass fewer windows.
  void apply(std::size_t resolved) {
    const label_key* const resolved_key = resolved_keys_.get();
    const std::uint64_t* const resolved_ordinal = resolved_ordinals_.get();
    for (std::size_t k = 0; k < resolved; ++k) {
      if (k + prefetch_ahead < resolved) filter_.prefetch(resolved_key[k + prefetch_ahead]);
      plan_->starred.set(resolved_ordinal[k]);
      filter_.remove(resolved_key[k]);
    }
  }

  void add_line(label_key key, std::uint64_t offset, std::uint64_t ordinal) {
    if (!left_out_ && !table_.make_room(1)) {
      left_out_ = true;
      resume_start_ = offset;
      resume_ordinal_ = ordinal;
    }
    if (left_out_) return;
    table_.insert(key, ordinal);
  }

  file_io& file_;
  memory_source& memory_;
  label_plan* plan_;
  std::size_t block_;  // windows looked at per read
  std::size_t max_pending_;
  bool vector_;  // vector code for the line feeds
  pending_table table_;
  label_filter filter_;
  std::size_t starts_capacity_ = 0;  // entries of the per-block lists of starts and resolutions
  mem_array<unsigned char> buf_;
  mem_array<std::uint32_t> candidates_;
  mem_array<std::uint64_t> start_bits_;         // the offsets of undecided labels as bits
  mem_array<std::uint64_t> start_ordinals_;     // their lines' ordinals, and one more entry
  mem_array<label_key> start_keys_;             // and their labels
  mem_array<label_key> resolved_keys_;          // labels that found their recurrence
  mem_array<std::uint64_t> resolved_ordinals_;  // and their lines
  bool vector_screen_ = false;
  std::size_t starts_in_block_ = 0;
  bool left_out_ = false;
  std::uint64_t resume_start_ = 0;
  std::uint64_t resume_ordinal_ = 0;
};

}  // namespace
}  // namespace internal

io_status plan_labels(file_io& file, const pass_options& options, label_plan* plan) {
  *plan = label_plan{};
  return internal::planner(file, options, plan).run();
}

}  // namespace tagsift
