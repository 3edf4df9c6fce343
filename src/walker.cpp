// The walk in linear time: every window of the range once, in file order, with each line's
// label waiting in a table until a later window names it.
//
// Only the last line carrying a given label can be in doubt (an earlier line with that label is
// always recurred by the later line's own label field), so the table holds at most one line per
// label. Windows are screened by a Bloom filter small enough to stay in cache; only the windows
// that pass it are looked up, in a separate step, in file order and with prefetching. A resolved
// label stays in the filter until resolved ones crowd it; it is then emptied and given the
// table's labels again.
//
// A walk that hands its labels on needs neither while no window but a label start can name a
// label: the labels go on in file order, each block screened by the bytes they hold by position.
//
// The inside of a hole of a sparse file is not read: every window that starts there reads a zero
// byte first, so has key 0, and the first of them, walked as a block of one window of zero bytes,
// does what they all do.
#include "walker.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "sizes.h"
#include "window_screen.h"

namespace tagsift::internal {
namespace {

// The table's first size: no larger than a range of `windows` windows can fill, since it is
// cleared for every range.
unsigned first_table_bits(std::uint64_t windows) {
  unsigned bits = 4;
  while (bits < pending_table::first_bits && (std::uint64_t{4} << bits) < most_labels(windows)) {
    ++bits;
  }
  return bits;
}

}  // namespace

io_status read_windows(file_io& file, std::uint64_t s, std::uint64_t e, std::uint64_t length,
                       unsigned char* buf, bool* zeros) {
  // The windows need label_width - 1 bytes past the block; the look at the window after a
  // line start, one more.
  const std::size_t data =
      static_cast<std::size_t>(std::min<std::uint64_t>(e + label_width, length) - s);
  if (io_status st = read_exact(file, s, buf, data)) return st;
  std::memset(buf + data, past_end, window_slack - label_width);
  *zeros = std::memchr(buf, 0, data) != nullptr;
  return 0;
}

label_walker::label_walker(memory_source& memory, const walk_options& options)
    : memory_(memory), options_(options) {
#ifdef TAGSIFT_AVX2
  vector_screen_ = options.vector_code && have_avx2();
#endif
}

bool label_walker::init(std::uint64_t length, std::uint64_t windows) {
  length_ = length;
  block_ = static_cast<std::size_t>(std::min<std::uint64_t>(
      std::clamp(options_.block_size, min_block, max_block), std::max<std::uint64_t>(windows, 1)));
  starts_capacity_ = most_labels(block_);
  buf_ = mem_array<unsigned char>(memory_, block_ + window_slack);
  candidates_ = mem_array<std::uint32_t>(memory_, block_ + 8);
  start_bits_ = mem_array<std::uint64_t>(memory_, block_ / 64 + 2);
  start_ordinals_ = mem_array<std::uint64_t>(memory_, starts_capacity_ + 1);
  start_keys_ = mem_array<label_key>(memory_, starts_capacity_);
  resolved_ordinals_ = mem_array<std::uint64_t>(memory_, starts_capacity_);
  return buf_ && candidates_ && start_bits_ && start_ordinals_ && start_keys_ &&
         resolved_ordinals_ &&
         filter_.init(memory_, most_labels(windows), options_.filter_word_bits) &&
         table_.init(memory_, options_.max_pending, first_table_bits(windows));
}

io_status label_walker::walk(file_io& file, plan_part* part, waiting_sink* waiting, walk_end* end) {
  if (end) *end = walk_end::decided;
  part->labelled_lines = 0;
  part->line_feeds = 0;
  // A range walked again in a later round keeps the stars found since its first walk.
  if (part->starred.empty() &&
      !part->starred.reset(memory_, most_labels_in(options_.holes, part->begin, part->end))) {
    return ENOMEM;
  }
  range_walk w;
  w.part = part;
  w.waiting = waiting;
  w.direct = waiting != nullptr;
  w.foresee = options_.full_ends_walk && waiting == nullptr;
  held_bytes_ = {};
  std::uint64_t start = part->begin, ordinal = 0;
  const std::uint64_t range = part->end - part->begin;
  std::uint64_t read = 0;  // windows read by the walks so far
  for (;; w.first = false) {
    ++walks_;
    read += part->end - start;
    if (io_status st = walk_from(file, w, start, ordinal)) return st;
    if (w.would_fill) {
      if (end) *end = walk_end::table_would_fill;
      return 0;
    }
    if (w.direct) return 0;  // every label handed on in order
    if (w.restart) {
      // A window may recur a label handed on in an earlier block: the range again, with the
      // table, its lines counted again.
      waiting->give_back_in_order();
      w.restart = false;
      part->labelled_lines = 0;
      part->line_feeds = 0;
      ++walks_;
      read += part->end - start;
      if (io_status st = walk_from(file, w, start, ordinal)) return st;
    }
    if (w.left_out && options_.full_ends_walk) {
      if (end) *end = walk_end::table_full;
      return 0;
    }
    if (waiting && table_.size() != 0 && !waiting->take(table_)) return ENOMEM;
    if (!w.left_out) return 0;
    // A further walk starts at the first line left out. It must have made progress, or it
    // would only walk the same lines again: that happens when not even one more label could
    // join the table, for want of memory.
    if (w.resume_start == start && !w.first) return ENOMEM;
    if (w.short_of_memory && w.resume_start > start) {
      // The walks to come, each as far as this one got and each reading the rest of the range:
      // n of them read n times the rest less the steps they take, in floating point, as the
      // product may pass 2^64.
      const double rest = static_cast<double>(part->end - w.resume_start);
      const double step = static_cast<double>(w.resume_start - start);
      const double n = std::ceil(rest / step);
      const double more = n * rest - step * n * (n - 1) / 2;
      if (static_cast<double>(read) + more >
          static_cast<double>(most_range_reads) * static_cast<double>(range)) {
        return ENOMEM;
      }
    }
    start = w.resume_start;
    ordinal = w.resume_ordinal;
  }
}

// Decides every labelled line of the range from the one at `start` (whose ordinal is given)
// on, as far as the table allows; sets w.left_out when lines were left for a further walk.
io_status label_walker::walk_from(file_io& file, range_walk& w, std::uint64_t start,
                                  std::uint64_t ordinal) {
  if (!w.direct) start_table();
  w.left_out = false;
  const std::vector<byte_range>* const holes = options_.holes;
  // A further walk starts at a line; the first, at a line only at the start of the file or
  // after a line feed, which a hole does not hold.
  bool at_line_start = true;
  if (w.first && start != 0) {
    unsigned char before = 0;
    if (!holes || hole_end_at(*holes, start - 1) == start - 1) {
      if (io_status st = read_exact(file, start - 1, &before, 1)) return st;
    }
    at_line_start = before == line_feed;
  }
  if (w.first) w.part->begins_line = at_line_start;
  // The block of len windows from s walked, standing for the windows up to next: whether the
  // walk goes on.
  auto visit = [&](std::uint64_t s, std::size_t len, bool zeros, std::uint64_t next) {
    if (zeros) {
      block<true>(w, buf_.get(), s, len, &at_line_start, &ordinal);
    } else {
      block<false>(w, buf_.get(), s, len, &at_line_start, &ordinal);
    }
    if (w.restart || w.failure || w.would_fill) return false;
    // After a restart, only the blocks past those counted already.
    if (options_.progress && w.first && s >= w.counted) {
      options_.progress->done(next - s);
      w.counted = next;
    }
    return !(w.left_out && options_.full_ends_walk);
  };
  const io_status st = read_blocks(file, start, w.part->end, length_, block_, buf_.get(),
                                   options_.stop, holes, &at_line_start, visit);
  return st != 0 ? st : w.failure;
}

// The table and the filter emptied for a walk that uses them; fresh memory is clear.
void label_walker::start_table() {
  if (!table_fresh_) {
    table_.clear();
    filter_.clear();
  }
  table_fresh_ = false;
  added_since_refill_ = 0;
}

// Once resolved labels crowd the filter, it is given only the labels still waiting: after a
// block's replay, those of the table. Not before the labels added since the last refill
// outnumber the table's entries and buckets, so that the refills cost no more than those adds.
void label_walker::refill_filter() {
  const std::size_t buckets = table_.bytes() / pending_table::bucket_bytes;
  if (!filter_.crowded() || added_since_refill_ < table_.size() + buckets) return;
  filter_.clear();
  table_.for_each([&](label_key key, std::uint64_t) { filter_.add(key); });
  added_since_refill_ = 0;
}

template <bool zeros>
void label_walker::block(range_walk& w, const unsigned char* buf, std::uint64_t s, std::size_t len,
                         bool* at_line_start, std::uint64_t* ordinal) {
  w.starts_in_block = options_.vector_code
                          ? find_labels<zeros, true>(w, buf, s, len, at_line_start, ordinal)
                          : find_labels<zeros, false>(w, buf, s, len, at_line_start, ordinal);
  if (w.direct && !hand_on<zeros>(w, buf, s, len)) return;
  if (w.foresee && fills_table<zeros>(w, buf, len)) return;
  const filter_view view = filter_.view();
  const std::size_t candidates =
      screen_windows<zeros>(buf, len, view, start_bits_.get(), candidates_.get(), vector_screen_);
  resolve<zeros>(w, buf, s, candidates);
  refill_filter();
}

// Finds the labelled line starts among the block's first len offsets. A label that the very
// next window repeats (six equal bytes, as in a line of six spaces) is decided at once; the
// others are listed, and added to the filter so that it holds every label that a window of
// this block might need.
template <bool zeros, bool vector>
std::size_t label_walker::find_labels(range_walk& w, const unsigned char* buf, std::uint64_t s,
                                      std::size_t len, bool* at_line_start,
                                      std::uint64_t* ordinal) {
  // Locals, so that the stores below need not be assumed to change them.
  const std::uint64_t length = length_;
  std::uint64_t* __restrict const start_ordinal = start_ordinals_.get();
  label_key* __restrict const start_key = start_keys_.get();
  std::uint64_t* __restrict const start_bits = start_bits_.get();
  line_bits& starred = w.part->starred;
  std::memset(start_bits, 0, (len / 64 + 1) * sizeof(std::uint64_t));
  const bool joining = !w.left_out;
  const std::uint64_t first_ordinal = *ordinal;
  std::uint64_t next_ordinal = first_ordinal;
  std::uint64_t last_start = 0;
  std::size_t count = 0;
  auto label_line = [&](std::size_t i) {
    if (!has_label_field(buf + i, s + i, length)) return;  // a short line or the last
    const std::uint64_t number = next_ordinal++;
    last_start = s + i;
    const label_key key = key_at<zeros>(buf + i);
    const bool repeated = key == key_at<zeros>(buf + i + 1);
    starred.set_if(number, repeated);
    // Listed either way, but kept only when undecided.
    start_ordinal[count] = number;
    start_key[count] = key;
    // Marked only while labels can still join the table; the others must not make their
    // windows look like candidates.
    start_bits[i >> 6] |= std::uint64_t{!repeated && joining} << (i & 63);
    count += !repeated;
  };
  const bool starts_line = *at_line_start;
  std::uint64_t line_starts = 0;
  each_line_start_of_block<vector>(buf, len, at_line_start, [&](std::size_t i) {
    ++line_starts;
    label_line(i);
    return true;
  });
  // A line feed of the block ends each line before one of its starts but the first window,
  // and the block's last line when the next block starts a line.
  const std::uint64_t line_feeds = line_starts - starts_line + *at_line_start;
  // The replay reads one ordinal past the last start; make it a defined one.
  start_ordinal[count] = 0;
  *ordinal = next_ordinal;
  if (w.first) {
    w.part->line_feeds += line_feeds;
    if (next_ordinal != first_ordinal) {
      w.part->labelled_lines += next_ordinal - first_ordinal;
      w.part->last_label_start = last_start;
    }
  }
  if (joining && !w.direct) {
    filter_.add(start_key, count);
    added_since_refill_ += count;
  }
  return count;
}

// In a walk that hands its labels on in order: adds the bytes of the block's labels to the sets
// of their positions and screens the block's other windows by them. A window that names a label
// of the range so far holds the label's bytes where their keys agree: at the first position
// always, at all five in a block without zero bytes (past a zero byte a key is zero, whatever the
// window holds there). So where none passes, no window of the block recurs a label but an equal
// later label's own, and the labels are handed on (false). Where one passes, the walk takes the
// table: from here in the range's first block, whose labels then join the filter and which the
// caller goes on to screen and replay (true); otherwise from the range's start again (false,
// with w.restart set).
template <bool zeros>
bool label_walker::hand_on(range_walk& w, const unsigned char* buf, std::uint64_t s,
                           std::size_t len) {
  const std::size_t count = w.starts_in_block;
  const label_key* const key = start_keys_.get();
  if (none_recurred<zeros>(buf, len, count)) {
    if (count != 0 && !w.waiting->take_in_order(key, start_ordinals_.get(), count)) {
      w.failure = ENOMEM;
    }
    return false;
  }
  w.direct = false;
  if (s != w.part->begin) {
    w.restart = true;
    return false;
  }
  start_table();
  filter_.add(key, count);
  added_since_refill_ += count;
  return true;
}

// Adds the bytes of the block's `count` listed labels to held_bytes_, and says whether no window
// of the block (its label starts passed over) holds them and no label equals the one before it:
// then no window of the block recurs a label held so far but an equal later label's own.
template <bool zeros>
bool label_walker::none_recurred(const unsigned char* buf, std::size_t len, std::size_t count) {
  const label_key* const key = start_keys_.get();
  // A label equal to the one before it is recurred by it, which the table decides at once and a
  // list would carry to the union once a line: a listing of one label repeated would list every
  // line. Such a block takes the table too, as does one whose windows pass.
  bool repeats = false;
  for (std::size_t k = 1; k < count; ++k) repeats |= key[k] == key[k - 1];
  add_key_bytes(
      count, [key](std::size_t k) { return key[k]; }, &held_bytes_);
  return !repeats &&
         !any_window_in_sets<zeros>(buf, len, held_bytes_, start_bits_.get(), vector_screen_);
}

// In a walk that a full table ends, at its first block: whether that block says the table would
// fill (w.would_fill then set). It does when the block is a whole read, none of its labels is
// recurred in it, and their count at the block's share of the range passes the table's bound:
// such a file holds labels that never recur, as a typical listing, whose windows name its labels
// from its first block on, does not. A block cut short by a hole or by the range's end says
// nothing. The walk then ends as one whose table filled would, a few MiB later.
template <bool zeros>
bool label_walker::fills_table(range_walk& w, const unsigned char* buf, std::size_t len) {
  w.foresee = false;
  const std::uint64_t range = w.part->end - w.part->begin;
  const std::size_t count = w.starts_in_block;
  // In floating point, as the product may pass 2^64; the same counts give the same answer.
  const bool outgrows =
      len == block_ && static_cast<double>(count) * static_cast<double>(range) >
                           static_cast<double>(options_.max_pending) * static_cast<double>(len);
  w.would_fill = outgrows && none_recurred<zeros>(buf, len, count);
  return w.would_fill;
}

// Replays the block in file order: each candidate window resolves the line waiting for it, and
// a label joins the table after the window at its own line start has been looked up.
template <bool zeros>
void label_walker::resolve(range_walk& w, const unsigned char* buf, std::uint64_t s,
                           std::size_t candidates) {
  constexpr std::size_t ahead = prefetch_ahead;
  const std::uint32_t* const cand = candidates_.get();
  const std::uint64_t* const start_ordinal = start_ordinals_.get();
  // Written here, read by nothing else in the loop.
  std::uint64_t* __restrict const resolved_ordinal = resolved_ordinals_.get();
  std::size_t resolved = 0;
  std::size_t next_start = 0;
  for (std::size_t c = 0; c < ahead && c < candidates; ++c) {
    table_.prefetch(key_at<zeros>(buf + (cand[c] & offset_bits)));
  }
  // While the table has room for every label of the block, they join it without a branch.
  const bool room = !w.left_out && table_.make_room(w.starts_in_block);
  for (std::size_t c = 0; c < candidates; ++c) {
    if (c + ahead < candidates) {
      table_.prefetch(key_at<zeros>(buf + (cand[c + ahead] & offset_bits)));
    }
    const std::size_t p = cand[c] & offset_bits;
    const bool start = cand[c] >> start_flag_shift;
    const label_key key = key_at<zeros>(buf + p);
    const std::size_t home = table_.home_of(key);  // the same for both while the table holds room
    resolved += table_.take_at(home, key, &resolved_ordinal[resolved]);
    if (room) {
      table_.insert_if_at(start, home, key, start_ordinal[next_start]);
    } else if (start) {
      add_line(w, key, s + p, start_ordinal[next_start]);
    }
    next_start += start;
    // The lists hold as many entries as the block can hold labels; more resolutions than
    // that (labels of earlier blocks) are applied in batches.
    if (resolved == starts_capacity_) {
      apply(w, resolved);
      resolved = 0;
    }
  }
  apply(w, resolved);
}

// Stars the lines of the first `resolved` listed resolutions. Their labels stay in the filter
// until refill_filter() empties it.
void label_walker::apply(range_walk& w, std::size_t resolved) {
  const std::uint64_t* const resolved_ordinal = resolved_ordinals_.get();
  for (std::size_t k = 0; k < resolved; ++k) w.part->starred.set(resolved_ordinal[k]);
}

void label_walker::add_line(range_walk& w, label_key key, std::uint64_t offset,
                            std::uint64_t ordinal) {
  if (!w.left_out && !table_.make_room(1)) {
    w.left_out = true;
    w.short_of_memory = table_.size() < options_.max_pending;
    w.resume_start = offset;
    w.resume_ordinal = ordinal;
  }
  if (w.left_out) return;
  table_.insert(key, ordinal);
}

}  // namespace tagsift::internal
