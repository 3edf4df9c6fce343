// The label pass in linear time: one forward walk over every window of the file, with each
// line's label waiting in a table until a later window names it.
//
// Only the last line carrying a given label can be in doubt (an earlier line with that label is
// always recurred by the later line's own label field), so the table holds at most one line per
// label. Windows are screened by a counting Bloom filter small enough to stay in cache; only the
// windows that pass it are looked up, in a separate step, in file order and with prefetching.
#include "label_pass.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace tagsift {

bool line_bits::reset(std::uint64_t count) {
  std::size_t words = static_cast<std::size_t>(count / 64 + 1);
  words_.reset(static_cast<std::uint64_t*>(std::calloc(words, sizeof(std::uint64_t))));
  return words_ != nullptr;
}

namespace {

using key_t = std::uint64_t;

constexpr key_t key_mask = (key_t{1} << (8 * label_width)) - 1;
constexpr unsigned char line_feed = '\n';
constexpr unsigned char star = '*';
constexpr unsigned char blank = ' ';
constexpr unsigned char past_end = 0xFF;
// Bytes past the data that a window load may touch (it reads a whole word).
constexpr std::size_t load_slack = 8;
constexpr std::size_t min_block = 64;

// The five bytes at p as a key: byte 0 lowest. Bytes after the first zero byte are cleared,
// since the comparison stops there; two keys are then equal exactly when the label and the
// window compare equal. Reads eight bytes.
template <bool may_hold_zero>
inline key_t key_at(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  v &= key_mask;
  if constexpr (may_hold_zero) {
    constexpr std::uint64_t ones = key_mask / 0xFF;
    std::uint64_t zeros = (v - ones) & ~v & (ones << 7);
    v &= ((zeros & (~zeros + 1)) >> 7) - 1;
  }
  return v;
}

inline key_t key_at(const unsigned char* p) { return key_at<true>(p); }

// A Bloom filter whose bits for a key all lie in one word, with a count per bit so that a key
// can be taken out again once its label has been resolved.
class label_filter {
 public:
  // Sized for up to `keys` keys at once, but never past the size that stays in cache.
  bool init(std::uint64_t keys) {
    word_bits_ = min_word_bits;
    while (word_bits_ < max_word_bits && (std::uint64_t{1} << word_bits_) * bits_per_word < keys * 16) {
      ++word_bits_;
    }
    words_.reset(new (std::nothrow) std::uint64_t[word_count()]);
    counts_.reset(new (std::nothrow) std::uint8_t[word_count() * bits_per_word]);
    return words_ && counts_;
  }
  void clear() {
    std::memset(words_.get(), 0, word_count() * sizeof(std::uint64_t));
    std::memset(counts_.get(), 0, word_count() * bits_per_word);
  }
  bool may_hold(key_t key) const {
    std::uint64_t h = hash(key);
    std::uint64_t m = mask(h);
    return (words_[word(h)] & m) == m;
  }
  void add(key_t key) { update(key, +1); }
  void remove(key_t key) { update(key, -1); }

 private:
  static constexpr unsigned bits_per_word = 64;
  static constexpr unsigned min_word_bits = 4;
  static constexpr unsigned max_word_bits = 15;  // 32768 words: 256 KiB, well inside L2
  static constexpr std::uint8_t saturated = 0xFF;  // a count this high is never lowered

  std::size_t word_count() const { return std::size_t{1} << word_bits_; }
  static std::uint64_t hash(key_t key) { return key * 0x9E3779B97F4A7C15ull; }
  std::size_t word(std::uint64_t h) const { return static_cast<std::size_t>(h >> (64 - word_bits_)); }
  // Three bits from below the word index: the high bits of a multiplicative hash mix best.
  static std::uint64_t mask(std::uint64_t h) {
    return (std::uint64_t{1} << ((h >> 43) & 63)) | (std::uint64_t{1} << ((h >> 37) & 63)) |
           (std::uint64_t{1} << ((h >> 31) & 63));
  }
  void update(key_t key, int delta) {
    std::uint64_t h = hash(key);
    std::size_t w = word(h);
    std::uint64_t m = mask(h);
    while (m != 0) {
      unsigned b = static_cast<unsigned>(std::countr_zero(m));
      m &= m - 1;
      std::uint8_t& c = counts_[w * bits_per_word + b];
      if (c == saturated) continue;
      c = static_cast<std::uint8_t>(c + delta);
      if (c == 0) {
        words_[w] &= ~(std::uint64_t{1} << b);
      } else {
        words_[w] |= std::uint64_t{1} << b;
      }
    }
  }

  unsigned word_bits_ = min_word_bits;
  std::unique_ptr<std::uint64_t[]> words_;
  std::unique_ptr<std::uint8_t[]> counts_;
};

// The labels awaiting a recurrence: key to the ordinal of its line. Open addressing with linear
// probing; it grows by doubling up to a fixed size.
class pending_table {
 public:
  explicit pending_table(std::size_t max_count) : max_count_(max_count) {}

  std::size_t size() const { return count_; }
  // Whether another entry fits, growing the table if need be. False at the limit or when memory
  // for a larger table cannot be had.
  bool make_room() {
    if (count_ >= max_count_) return false;
    if (2 * (count_ + 1) <= capacity()) return true;
    return grow();
  }
  // Adds a key that is not present. Needs make_room() first.
  void insert(key_t key, std::uint64_t ordinal) {
    std::size_t i = home(key);
    while (slots_[i].stored != 0) i = (i + 1) & mask_;
    slots_[i] = {key + 1, ordinal};
    ++count_;
  }
  // Removes the key and stores its ordinal, if it is present.
  bool take(key_t key, std::uint64_t* ordinal) {
    if (count_ == 0) return false;
    std::size_t i = home(key);
    for (;;) {
      if (slots_[i].stored == 0) return false;
      if (slots_[i].stored == key + 1) break;
      i = (i + 1) & mask_;
    }
    *ordinal = slots_[i].ordinal;
    --count_;
    // Close the gap so that every later key of the probe run stays reachable from its home.
    for (std::size_t j = (i + 1) & mask_; slots_[j].stored != 0; j = (j + 1) & mask_) {
      std::size_t h = home(slots_[j].stored - 1);
      bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = {};
    return true;
  }
  void prefetch(key_t key) const {
    if (slots_) __builtin_prefetch(&slots_[home(key)]);
  }
  void clear() {
    if (slots_) std::memset(static_cast<void*>(slots_.get()), 0, capacity() * sizeof(slot));
    count_ = 0;
  }

 private:
  struct slot {
    key_t stored = 0;  // key + 1, or 0 for an empty slot
    std::uint64_t ordinal = 0;
  };
  static constexpr unsigned first_bits = 12;

  std::size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  std::size_t home(key_t key) const {
    return static_cast<std::size_t>(((key ^ (key >> 21)) * 0xD6E8FEB86659FD93ull) >> shift_);
  }
  bool grow() {
    const std::size_t old_capacity = capacity();
    const unsigned bits = slots_ ? static_cast<unsigned>(64 - shift_) + 1 : first_bits;
    std::unique_ptr<slot[]> fresh(new (std::nothrow) slot[std::size_t{1} << bits]);
    if (!fresh) return false;
    std::unique_ptr<slot[]> old = std::exchange(slots_, std::move(fresh));
    mask_ = (std::size_t{1} << bits) - 1;
    shift_ = 64 - bits;
    count_ = 0;
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old[i].stored != 0) insert(old[i].stored - 1, old[i].ordinal);
    }
    return true;
  }

  std::size_t max_count_;
  std::unique_ptr<slot[]> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t count_ = 0;
};

// Reads exactly len bytes at offset: the file must still be as long as when the run began.
io_status read_exact(file_io& file, std::uint64_t offset, unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  if (io_status st = file.read_at(offset, buf, len, &got)) return st;
  return got == len ? 0 : file_changed;
}

// Buffers that hold up to n elements without touching memory that is never used.
template <typename T>
std::unique_ptr<T[]> raw_array(std::size_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

// The state of one forward walk and the decisions it makes.
class analysis {
 public:
  analysis(file_io& file, const pass_options& options, label_plan* plan)
      : file_(file),
        plan_(plan),
        block_(std::max(options.block_size, min_block)),
        table_(std::max<std::size_t>(options.max_pending, 1)) {}

  io_status run() {
    std::uint64_t n = 0;
    if (io_status st = file_.size(&n)) return st;
    plan_->length = n;
    if (!plan_->starred.reset(n / (label_width + 1) + 2)) return ENOMEM;
    if (n < label_width) return 0;  // not even one label field

    block_ = static_cast<std::size_t>(std::min<std::uint64_t>(block_, n));
    buf_ = raw_array<unsigned char>(block_ + label_width + 2 * load_slack);
    candidates_ = raw_array<std::uint32_t>(block_);
    starts_ = raw_array<std::uint32_t>(block_);
    const std::uint64_t most_labels = n / (label_width + 1) + 1;
    if (!buf_ || !candidates_ || !starts_ || !filter_.init(most_labels)) return ENOMEM;

    std::uint64_t start = 0, ordinal = 0;
    for (;;) {
      ++plan_->passes;
      if (io_status st = walk(start, ordinal)) return st;
      if (!left_out_) break;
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
    table_.clear();
    filter_.clear();
    left_out_ = false;
    bool at_line_start = true;
    for (std::uint64_t s = start; s < window_end;) {
      const std::uint64_t e = std::min<std::uint64_t>(s + block_, window_end);
      const std::size_t len = static_cast<std::size_t>(e - s);
      const std::uint64_t data_end = std::min<std::uint64_t>(e + label_width - 1, n);
      unsigned char* buf = buf_.get();
      if (io_status st = read_exact(file_, s, buf, static_cast<std::size_t>(data_end - s))) {
        return st;
      }
      std::memset(buf + (data_end - s), past_end, label_width + load_slack);
      const bool zeros = std::memchr(buf, 0, static_cast<std::size_t>(data_end - s)) != nullptr;

      const std::uint64_t block_ordinal = ordinal;
      std::size_t starts = find_labels(buf, s, len, &at_line_start, zeros);
      ordinal += starts;
      std::size_t candidates = zeros ? screen<true>(buf, len) : screen<false>(buf, len);
      resolve(buf, s, candidates, starts, block_ordinal);
      s = e;
    }
    return 0;
  }

  // Lists the labelled line starts among the block's first len offsets and adds their labels
  // to the filter, so that it holds every label a window of this block might need.
  std::size_t find_labels(const unsigned char* buf, std::uint64_t s, std::size_t len,
                          bool* at_line_start, bool zeros) {
    const std::uint64_t n = plan_->length;
    std::size_t count = 0;
    std::size_t i = 0;
    bool here = *at_line_start;
    if (!here) {
      const void* lf = std::memchr(buf, line_feed, len);
      i = lf ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - buf) + 1 : len;
      here = lf != nullptr;
    }
    while (here && i < len) {
      if (s + i + label_width <= n && !std::memchr(buf + i, line_feed, label_width)) {
        starts_[count++] = static_cast<std::uint32_t>(i);
        if (first_walk()) plan_->last_label_start = s + i;
        if (!left_out_) filter_.add(zeros ? key_at<true>(buf + i) : key_at<false>(buf + i));
      }
      const void* lf = std::memchr(buf + i, line_feed, len - i);
      if (!lf) {
        here = false;
        break;
      }
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - buf) + 1;
    }
    if (first_walk()) plan_->labelled_lines += count;
    *at_line_start = here;
    return count;
  }

  bool first_walk() const { return plan_->passes == 1; }

  // Lists the windows that the filter lets through. No branch depends on the data.
  template <bool zeros>
  std::size_t screen(const unsigned char* buf, std::size_t len) {
    std::uint32_t* out = candidates_.get();
    std::size_t count = 0;
    for (std::size_t p = 0; p < len; ++p) {
      out[count] = static_cast<std::uint32_t>(p);
      count += filter_.may_hold(key_at<zeros>(buf + p));
    }
    return count;
  }

  // Replays the block in file order: a label joins the table after the window at its own line
  // start has been looked up, and each candidate window resolves the line waiting for it.
  void resolve(const unsigned char* buf, std::uint64_t s, std::size_t candidates,
               std::size_t starts, std::uint64_t block_ordinal) {
    constexpr std::size_t ahead = 16;
    const std::uint32_t* cand = candidates_.get();
    std::size_t next_start = 0;
    for (std::size_t c = 0; c < ahead && c < candidates; ++c) table_.prefetch(key_at(buf + cand[c]));
    for (std::size_t c = 0;; ++c) {
      const std::size_t p = c < candidates ? cand[c] : SIZE_MAX;
      while (next_start < starts && starts_[next_start] < p) {
        add_line(buf, s, starts_[next_start], block_ordinal + next_start);
        ++next_start;
      }
      if (c == candidates) break;
      if (c + ahead < candidates) table_.prefetch(key_at(buf + cand[c + ahead]));
      const key_t key = key_at(buf + p);
      std::uint64_t ordinal;
      if (table_.take(key, &ordinal)) {
        plan_->starred.set(ordinal);
        filter_.remove(key);
      }
    }
  }

  void add_line(const unsigned char* buf, std::uint64_t s, std::size_t i, std::uint64_t ordinal) {
    if (!left_out_ && !table_.make_room()) {
      left_out_ = true;
      resume_start_ = s + i;
      resume_ordinal_ = ordinal;
    }
    if (left_out_) return;
    table_.insert(key_at(buf + i), ordinal);
  }

  file_io& file_;
  label_plan* plan_;
  std::size_t block_;  // windows looked at per read
  pending_table table_;
  label_filter filter_;
  std::unique_ptr<unsigned char[]> buf_;
  std::unique_ptr<std::uint32_t[]> candidates_;
  std::unique_ptr<std::uint32_t[]> starts_;
  bool left_out_ = false;
  std::uint64_t resume_start_ = 0;
  std::uint64_t resume_ordinal_ = 0;
};

io_status failed_read(write_report* report, io_status status) {
  report->read_failed = true;
  return status;
}

}  // namespace

io_status plan_labels(file_io& file, const pass_options& options, label_plan* plan) {
  *plan = label_plan{};
  return analysis(file, options, plan).run();
}

io_status write_labels(file_io& file, const label_plan& plan, const pass_options& options,
                       write_report* report) {
  *report = write_report{};
  const std::uint64_t n = plan.length;
  if (plan.labelled_lines == 0) return 0;
  const std::size_t block =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max(options.block_size, min_block), n));
  auto buf = raw_array<unsigned char>(block);
  if (!buf) return ENOMEM;

  // The star form of a label made of the file's last five bytes reaches one byte past the end.
  // Extending the file by that byte first means a full disk or a size limit fails before any
  // byte of the file has changed.
  const bool grows =
      plan.last_label_start + label_width == n && plan.starred.test(plan.labelled_lines - 1);
  if (grows) {
    unsigned char last;
    if (io_status st = read_exact(file, n - 1, &last, 1)) return failed_read(report, st);
    if (io_status st = file.write_at(n, &last, 1)) return st;
    report->changed = true;
  }

  std::uint64_t ordinal = 0;
  std::uint64_t line_number = 1;
  bool at_line_start = true;
  for (std::uint64_t s = 0; s < n;) {
    const std::uint64_t e = std::min<std::uint64_t>(s + block, n);
    const std::size_t len = static_cast<std::size_t>(e - s);
    unsigned char* b = buf.get();
    if (io_status st = read_exact(file, s, b, len)) return failed_read(report, st);
    std::uint64_t next = e;
    std::size_t lo = len, hi = 0;
    std::size_t i = 0;
    bool here = at_line_start;
    if (!here) {
      const void* lf = std::memchr(b, line_feed, len);
      i = lf ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - b) + 1 : len;
      here = lf != nullptr;
      if (here) ++line_number;
    }
    while (here && i < len) {
      // A form may need the line's first six bytes; when they straddle the block's end, the
      // next block starts with this line instead.
      if (i + label_width + 1 > len && e < n) {
        next = s + i;
        break;
      }
      unsigned char* line = b + i;
      if (s + i + label_width <= n && !std::memchr(line, line_feed, label_width)) {
        if (!plan.starred.test(ordinal++)) {
          if (std::any_of(line, line + label_width, [](unsigned char c) { return c != blank; })) {
            std::memset(line, blank, label_width);
            lo = std::min(lo, i);
            hi = std::max(hi, i + label_width);
          }
        } else if (s + i + label_width == n) {
          // The growing line: its last label byte was written past the end above.
          std::memmove(line + 1, line, label_width - 1);
          line[0] = star;
          lo = std::min(lo, i);
          hi = std::max(hi, i + label_width);
        } else if (line[label_width] == line_feed) {
          if (report->unfit_stars++ == 0) report->first_unfit_line = line_number;
        } else {
          std::memmove(line + 1, line, label_width);
          line[0] = star;
          lo = std::min(lo, i);
          hi = std::max(hi, i + label_width + 1);
        }
      }
      const void* lf = std::memchr(line, line_feed, len - i);
      if (!lf) {
        here = false;
        break;
      }
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - b) + 1;
      ++line_number;
    }
    at_line_start = here;
    if (lo < hi) {
      report->changed = true;
      if (io_status st = file.write_at(s + lo, b + lo, hi - lo)) return st;
    }
    s = next;
  }
  return 0;
}

io_status label_pass(file_io& file, const pass_options& options, write_report* report) {
  label_plan plan;
  if (io_status st = plan_labels(file, options, &plan)) return st;
  return write_labels(file, plan, options, report);
}

}  // namespace tagsift
