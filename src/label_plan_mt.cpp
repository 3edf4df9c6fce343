// The threaded stage of the reading phase, over the same walk as the one-thread path.
//
// The windows are cut into chunks. A round runs in waves of one chunk a thread: each chunk is
// walked on its own (a label that recurs inside its chunk is decided there), and the labels
// still waiting at its end are merged, in chunk order and in parallel over hash partitions,
// into a union that keeps, for every label, its last waiting line: an earlier waiting line of
// the same label is starred then, since the later line's own label field recurs it. Once every
// chunk is merged, each chunk after the first screens its windows against the union: a window
// in a chunk after the one of a waiting line stars that line. When the union would outgrow its
// budget, it keeps only a range of hashes, and the rest is finished in further rounds.
#include "label_plan_mt.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "machine_limits.h"
#include "window_screen.h"
#include "worker_pool.h"

namespace tagsift::internal {
namespace {

constexpr unsigned partition_bits = shared_filter::slice_bits;
constexpr unsigned partitions = 1u << partition_bits;
constexpr std::uint64_t hash_space = std::uint64_t{1} << 32;
constexpr std::uint64_t partition_span = hash_space >> partition_bits;
// A waiting label as a chunk hands it on: its key, and its ordinal in the chunk above it.
constexpr unsigned key_bits = 8 * label_width;
constexpr std::uint64_t ordinal_limit = std::uint64_t{1} << (64 - key_bits);
static_assert(max_chunk / (label_width + 1) + 2 <= ordinal_limit,
              "a chunk's labels must be numbered beside their keys");
// The chunks of one thread: large, since its table need not stay small beside others.
constexpr std::uint64_t lone_chunk = std::uint64_t{32} << 20;
// Chunks of windows: about this size, a whole number of them a thread. Small enough that a
// thread's table of waiting labels stays small, large enough that few labels wait at the ends.
constexpr std::uint64_t typical_chunk = std::uint64_t{1} << 20;
// The chunk walks' filters are smaller than that of one walk, to keep each thread's memory small.
constexpr unsigned threaded_filter_word_bits = 13;
constexpr std::size_t prefetch_ahead = 16;
// Most stages of the union's screen, each with a filter of its own.
constexpr unsigned max_stages = 16;
// Chunks walked between two merges, a thread: more even out the threads' times in a wave.
constexpr unsigned chunks_per_thread_in_wave = 2;

// The hash that spreads labels over partitions and rounds: the filter's own, so that the labels
// of one partition set bits in a slice of the union's filter that no other partition touches.
std::uint32_t spread(label_key key) { return filter_hash::of(key); }
unsigned partition_of(std::uint32_t h) { return h >> (32 - partition_bits); }

// The chunk and ordinal of a waiting line, as the union holds them.
std::uint64_t line_ref(std::uint64_t chunk, std::uint64_t ordinal) { return chunk << 32 | ordinal; }
std::uint64_t chunk_of(std::uint64_t ref) { return ref >> 32; }
std::uint64_t ordinal_of(std::uint64_t ref) { return ref & 0xFFFFFFFFu; }

// The first failure of any thread; the others stop at their next block.
class failure_flag {
 public:
  void set(io_status st) {
    io_status none = 0;
    if (st != 0) status_.compare_exchange_strong(none, st);
  }
  io_status get() const { return status_.load(std::memory_order_relaxed); }
  const std::atomic<io_status>* watch() const { return &status_; }

 private:
  std::atomic<io_status> status_{0};
};

// The labels of one chunk still waiting at its end, kept when their hash lies in the round's
// range, and sorted by partition for the merge.
class alignas(128) chunk_waiting : public waiting_sink {
 public:
  bool init(memory_source& memory, std::size_t capacity) {
    entries_ = mem_array<std::uint64_t>(memory, capacity);
    sorted_ = mem_array<std::uint64_t>(memory, capacity);
    capacity_ = capacity;
    return entries_ && sorted_;
  }
  void start(std::uint64_t lo, std::uint64_t hi) {
    count_ = 0;
    lo_ = lo;
    hi_ = hi;
  }
  bool take(const pending_table& table) override {
    table.for_each([this](label_key key, std::uint64_t ordinal) {
      const std::uint32_t h = spread(key);
      if (h >= lo_ && h < hi_ && count_ < capacity_) entries_[count_++] = key | ordinal << key_bits;
    });
    return true;
  }
  // Sorts the entries by partition, keeping the order within each.
  void sort() {
    std::fill(begin_.begin(), begin_.end(), 0);
    for (std::size_t k = 0; k < count_; ++k) ++begin_[partition_of(spread(key(entries_[k]))) + 1];
    for (unsigned p = 0; p < partitions; ++p) begin_[p + 1] += begin_[p];
    std::array<std::size_t, partitions> at;
    std::copy(begin_.begin(), begin_.end() - 1, at.begin());
    for (std::size_t k = 0; k < count_; ++k) {
      sorted_[at[partition_of(spread(key(entries_[k])))]++] = entries_[k];
    }
  }
  const std::uint64_t* partition_begin(unsigned p) const { return sorted_.get() + begin_[p]; }
  const std::uint64_t* partition_end(unsigned p) const { return sorted_.get() + begin_[p + 1]; }

  static label_key key(std::uint64_t entry) { return entry & key_mask; }
  static std::uint64_t ordinal(std::uint64_t entry) { return entry >> key_bits; }

 private:
  mem_array<std::uint64_t> entries_, sorted_;
  std::size_t capacity_ = 0, count_ = 0;
  std::uint64_t lo_ = 0, hi_ = 0;
  std::array<std::size_t, partitions + 1> begin_{};
};

// One partition of the union, on cache lines of its own: threads merge partitions side by side.
struct alignas(128) union_partition {
  pending_table table;
  // The earlier lines that one wave's merge starred, in the order found and by chunk.
  mem_array<std::uint64_t> stars, stars_by_chunk;
  std::size_t star_capacity = 0;
  std::vector<std::size_t> star_begin;  // where each chunk's stars begin in stars_by_chunk
  std::vector<std::size_t> star_at;     // where the next star of each chunk goes

  void release_stars() {
    stars = {};
    stars_by_chunk = {};
    star_capacity = 0;
  }
  bool reserve(memory_source& memory, std::size_t count) {
    if (count <= star_capacity) return true;
    star_capacity = std::max(count, 2 * star_capacity);
    stars = mem_array<std::uint64_t>(memory, star_capacity);
    stars_by_chunk = mem_array<std::uint64_t>(memory, star_capacity);
    return stars && stars_by_chunk;
  }
};

// A thread's buffers for screening chunks against the union.
struct alignas(128) screen_scratch {
  bool init(memory_source& memory, std::size_t block) {
    buf = mem_array<unsigned char>(memory, block + window_slack);
    candidates = mem_array<std::uint32_t>(memory, block + 8);
    no_starts = mem_array<std::uint64_t>(memory, block / 64 + 2);
    return buf && candidates && no_starts;
  }
  mem_array<unsigned char> buf;
  mem_array<std::uint32_t> candidates;
  mem_array<std::uint64_t> no_starts;  // all clear: no window is a label start here
};

class threaded_planner {
 public:
  threaded_planner(file_io& file, const pass_options& options, unsigned threads, label_plan* plan)
      : file_(file),
        options_(options),
        memory_(options.memory ? *options.memory : system_memory()),
        plan_(plan),
        pool_(threads) {}

  io_status run() {
    const std::uint64_t n = plan_->length;
    windows_ = window_end(n);
    const unsigned threads = pool_.size();
    plan_->threads = threads;
    // The chunks: a whole number a thread, each at most about typical_chunk; on one thread,
    // few and large, walked as one walk would be.
    std::uint64_t chunk = options_.chunk_size;
    if (chunk == 0 && threads == 1) chunk = lone_chunk;
    if (chunk == 0) {
      const std::uint64_t per_thread =
          (windows_ + threads * typical_chunk - 1) / (threads * typical_chunk);
      const std::uint64_t chunks = std::max<std::uint64_t>(per_thread, 1) * threads;
      chunk = (windows_ + chunks - 1) / chunks;
    }
    chunk = std::clamp<std::uint64_t>(chunk, 1, max_chunk);
    const std::uint64_t chunks = (windows_ + chunk - 1) / chunk;
    plan_->parts.resize(static_cast<std::size_t>(chunks));
    for (std::uint64_t c = 0; c < chunks; ++c) {
      plan_->parts[c].begin = c * chunk;
      plan_->parts[c].end = std::min(windows_, (c + 1) * chunk);
    }

    // One walker and one screen's buffers a thread, and a list of waiting labels for each
    // chunk of a wave.
    walk_options walk = walk_options_of(options_);
    if (threads > 1) {
      walk.block_size = std::min(options_.block_size, threaded_block);
      walk.filter_word_bits = threaded_filter_word_bits;
    }
    walk.stop = failure_.watch();
    const std::size_t most_labels = static_cast<std::size_t>(chunk / (label_width + 1) + 2);
    // A chunk's table may hold every label of the chunk (a smaller bound, which tests set, is
    // kept): a chunk is then walked once.
    if (walk.max_pending >= pass_options{}.max_pending) {
      walk.max_pending = std::max(walk.max_pending, most_labels);
    }
    for (unsigned t = 0; t < threads; ++t) {
      walkers_.push_back(std::make_unique<label_walker>(memory_, walk));
      screens_.push_back(std::make_unique<screen_scratch>());
      if (!walkers_.back()->init(n, chunk) || !screens_.back()->init(memory_, walk.block_size)) {
        return ENOMEM;
      }
    }
    for (unsigned t = 0; t < chunks_per_thread_in_wave * threads; ++t) {
      waiting_.push_back(std::make_unique<chunk_waiting>());
      if (!waiting_.back()->init(memory_, most_labels)) return ENOMEM;
    }
    block_ = std::clamp(walk.block_size, min_block, max_block);
#ifdef TAGSIFT_AVX2
    vector_screen_ = options_.vector_code && have_avx2();
#endif
    for (union_partition& u : union_) {
      if (!u.table.init(memory_, ~std::size_t{0}, 4, 3)) return ENOMEM;
    }
    label_budget_ = options_.round_labels ? options_.round_labels : ~std::uint64_t{0};
    const std::uint64_t memory = usable_memory();
    byte_budget_ = memory ? memory / 8 : ~std::uint64_t{0};

    if (options_.progress) options_.progress->total += 2 * windows_;
    for (std::uint64_t lo = 0; lo < hash_space;) {
      ++plan_->rounds;
      if (plan_->rounds > 1 && options_.progress) options_.progress->total += 2 * windows_;
      std::uint64_t hi = hash_space;
      if (io_status st = round(lo, &hi)) return st;
      lo = hi;
    }
    for (const auto& w : walkers_) plan_->passes += w->walks();
    return 0;
  }

 private:
  // Decides the labels whose hash lies in [lo, *hi); lowers *hi when the union outgrows its
  // budget.
  io_status round(std::uint64_t lo, std::uint64_t* hi) {
    // The memory of the last round's labels goes back before this round's take theirs.
    for (union_partition& u : union_) {
      if (!u.table.release()) return ENOMEM;
      u.release_stars();
    }
    std::vector<plan_part>& parts = plan_->parts;
    const std::size_t chunks = parts.size();
    const std::size_t wave = waiting_.size();
    for (std::size_t w0 = 0; w0 < chunks; w0 += wave) {
      const std::size_t w1 = std::min(w0 + wave, chunks);
      pool_.run(w1 - w0, [&](std::size_t t, unsigned worker) {
        if (failure_.get()) return;
        chunk_waiting& waiting = *waiting_[t];
        waiting.start(lo, *hi);
        failure_.set(walkers_[worker]->walk(file_, &parts[w0 + t], &waiting));
        waiting.sort();
      });
      if (io_status st = failure_.get()) return st;
      if (io_status st = keep_within_budget(lo, hi, w1 - w0)) return st;
      // The lists of stars by chunk are sized here: the merging threads allocate nothing, as a
      // failure there could not be returned.
      for (union_partition& u : union_) {
        u.star_begin.assign(w1 + 1, 0);  // none, unless the merge finds some
        u.star_at.resize(w1);
      }
      pool_.run(partitions, [&](std::size_t p, unsigned) {
        if (!in_range(static_cast<unsigned>(p), lo, *hi)) return;
        merge(static_cast<unsigned>(p), w0, w1, *hi);
      });
      if (io_status st = failure_.get()) return st;
      // The stars the merge found, each chunk's by one thread.
      pool_.run(w1, [&](std::size_t c, unsigned) {
        for (const union_partition& u : union_) {
          for (std::size_t k = u.star_begin[c]; k < u.star_begin[c + 1]; ++k) {
            parts[c].starred.set(ordinal_of(u.stars_by_chunk[k]));
          }
        }
      });
      if (io_status st = failure_.get()) return st;
    }
    return screen(lo, *hi);
  }

  // Merges partition p of the waiting labels of chunks [w0, w1), in chunk order, into the union.
  // A label already there from an earlier chunk is starred: the stars are listed by chunk, for
  // the next phase to set, since threads setting bits of the same words would contend for them.
  void merge(unsigned p, std::size_t w0, std::size_t w1, std::uint64_t hi) {
    union_partition& u = union_[p];
    pending_table& table = u.table;
    const std::size_t incoming = incoming_[p];
    if (!table.make_room(incoming) || !u.reserve(memory_, incoming)) {
      failure_.set(ENOMEM);
      return;
    }
    // Only a partition that the round's range cuts through holds labels left for a later round.
    const bool whole = (p + 1) * partition_span <= hi;
    std::size_t stars = 0;
    for (std::size_t t = 0; t < w1 - w0; ++t) {
      const chunk_waiting& waiting = *waiting_[t];
      const std::uint64_t chunk = w0 + t;
      for (const std::uint64_t* e = waiting.partition_begin(p); e != waiting.partition_end(p);
           ++e) {
        if (!whole && spread(chunk_waiting::key(*e)) >= hi) continue;
        std::uint64_t earlier;
        if (table.exchange(chunk_waiting::key(*e), line_ref(chunk, chunk_waiting::ordinal(*e)),
                           &earlier)) {
          u.stars[stars++] = earlier;
          ++u.star_begin[chunk_of(earlier) + 1];
        }
      }
    }
    for (std::size_t c = 0; c < w1; ++c) u.star_begin[c + 1] += u.star_begin[c];
    std::vector<std::size_t>& at = u.star_at;
    std::copy(u.star_begin.begin(), u.star_begin.end() - 1, at.begin());
    for (std::size_t k = 0; k < stars; ++k)
      u.stars_by_chunk[at[chunk_of(u.stars[k])]++] = u.stars[k];
  }

  // Whether partition p holds hashes in [lo, hi).
  static bool in_range(unsigned p, std::uint64_t lo, std::uint64_t hi) {
    return p * partition_span < hi && (p + 1) * partition_span > lo;
  }

  std::uint64_t union_size() const {
    std::uint64_t total = 0;
    for (const union_partition& u : union_) total += u.table.size();
    return total;
  }

  // The labels of a wave's waiting lists, by partition, that lie below hi.
  void count_incoming(std::size_t chunks, std::uint64_t lo, std::uint64_t hi) {
    incoming_.fill(0);
    for (unsigned p = 0; p < partitions; ++p) {
      if (!in_range(p, lo, hi)) continue;
      const bool whole = (p + 1) * partition_span <= hi;
      for (std::size_t t = 0; t < chunks; ++t) {
        const chunk_waiting& waiting = *waiting_[t];
        if (whole) {
          incoming_[p] +=
              static_cast<std::size_t>(waiting.partition_end(p) - waiting.partition_begin(p));
          continue;
        }
        for (const std::uint64_t* e = waiting.partition_begin(p); e != waiting.partition_end(p);
             ++e) {
          incoming_[p] += spread(chunk_waiting::key(*e)) < hi;
        }
      }
    }
  }

  // Before a wave's labels are merged: halves the round's hash range, dropping the labels above
  // it, until the union with them would fit its budget (what its tables would take while they
  // grow, with the lists of stars) or the range is a single hash.
  io_status keep_within_budget(std::uint64_t lo, std::uint64_t* hi, std::size_t chunks) {
    for (;;) {
      count_incoming(chunks, lo, *hi);
      std::uint64_t labels = 0, bytes = 0;
      for (unsigned p = 0; p < partitions; ++p) {
        if (!in_range(p, lo, *hi)) continue;
        labels += union_[p].table.size() + incoming_[p];
        bytes +=
            union_[p].table.bytes_after(incoming_[p]) + 2 * sizeof(std::uint64_t) * incoming_[p];
      }
      if ((labels <= label_budget_ && bytes <= byte_budget_) || *hi - lo <= 1) return 0;
      const std::uint64_t mid = lo + (*hi - lo) / 2;
      for (unsigned p = 0; p < partitions; ++p) {
        if (!in_range(p, mid, *hi)) continue;
        union_partition& u = union_[p];
        if (p * partition_span >= mid) {
          if (!u.table.release()) return ENOMEM;
          u.release_stars();
          continue;
        }
        mem_array<label_key> dropped(memory_, u.table.size() + 1);
        if (!dropped) return ENOMEM;
        std::size_t count = 0;
        u.table.for_each([&](label_key key, std::uint64_t) {
          if (spread(key) >= mid) dropped[count++] = key;
        });
        std::uint64_t ignored;
        for (std::size_t k = 0; k < count; ++k) u.table.take(dropped[k], &ignored);
      }
      *hi = mid;
    }
  }

  // Every window of the chunks after the first against the union of [lo, hi).
  io_status screen(std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t labels = union_size();
    const std::size_t chunks = plan_->parts.size();
    if (labels == 0) {
      if (options_.progress) options_.progress->done += windows_;
      return 0;
    }
    // The waiting lines of each chunk, counted by partition and then added up: how many lines
    // before each chunk a window there can star.
    mem_array<std::uint64_t> counts(memory_, partitions * chunks);
    mem_array<std::uint64_t> before(memory_, chunks + 1);
    if (!counts || !before) return ENOMEM;
    pool_.run(partitions, [&](std::size_t p, unsigned) {
      union_[p].table.for_each(
          [&](label_key, std::uint64_t ref) { ++counts[p * chunks + chunk_of(ref)]; });
    });
    for (std::size_t c = 0; c < chunks; ++c) {
      before[c + 1] = before[c];
      for (unsigned p = 0; p < partitions; ++p) before[c + 1] += counts[p * chunks + c];
    }
    // The chunks are screened in stages, each against a filter of only the lines that a window
    // of its chunks can star: in a typical listing most labels wait near the end of the file, so
    // the early stages screen against few labels or none. When the lines are spread evenly, the
    // stages' filters would take too much memory, and one filter serves every chunk.
    unsigned stages = static_cast<unsigned>(std::min<std::size_t>(max_stages, chunks));
    // Stage s holds the chunks [stage_end(s - 1), stage_end(s)); its filter, the lines of the
    // chunks before its last.
    auto stage_end = [&](unsigned s) { return (s + 1) * chunks / stages; };
    auto stage_labels = [&](unsigned s) { return before[stage_end(s) - 1]; };
    std::uint64_t staged = 0;
    for (unsigned s = 0; s < stages; ++s) staged += stage_labels(s);
    if (staged > 2 * labels) stages = 1;
    std::vector<shared_filter> filters(stages);
    for (unsigned s = 0; s < stages; ++s) {
      if (stage_labels(s) != 0 && !filters[s].init(memory_, stage_labels(s))) return ENOMEM;
    }
    // The stage of each chunk, and the first stage whose filter holds the lines of each chunk.
    mem_array<std::uint32_t> stage_of(memory_, chunks), first_stage(memory_, chunks);
    if (!stage_of || !first_stage) return ENOMEM;
    for (unsigned s = 0, f = 0, c = 0; c < chunks; ++c) {
      while (stage_end(s) <= c) ++s;
      stage_of[c] = s;
      while (stage_end(f) - 1 <= c) ++f;
      first_stage[c] = f;
    }
    std::vector<std::array<std::array<std::uint16_t, 16>, partitions>> rows(stages);
    pool_.run(partitions, [&](std::size_t p, unsigned) {
      union_[p].table.for_each([&](label_key key, std::uint64_t ref) {
        for (unsigned s = first_stage[chunk_of(ref)]; s < stages; ++s) {
          filters[s].add_in_slice(key);
          shared_filter::add_first_byte(key, &rows[s][p]);
        }
      });
    });
    std::vector<filter_view> views(stages);
    for (unsigned s = 0; s < stages; ++s) {
      std::array<std::uint16_t, 16> first_bytes{};
      for (const auto& r : rows[s]) {
        for (unsigned h = 0; h < 16; ++h) first_bytes[h] |= r[h];
      }
      views[s] = filters[s].view(first_bytes);
    }
    pool_.run(chunks, [&](std::size_t c, unsigned worker) {
      if (failure_.get()) return;
      const plan_part& part = plan_->parts[c];
      const unsigned s = stage_of[c];
      // A chunk with no waiting line before it has nothing to screen for.
      if (before[c] == 0 || stage_labels(s) == 0) {
        if (options_.progress) options_.progress->done += part.end - part.begin;
        return;
      }
      failure_.set(screen_chunk(c, views[s], lo, hi, *screens_[worker]));
    });
    return failure_.get();
  }

  io_status screen_chunk(std::size_t chunk, const filter_view& view, std::uint64_t lo,
                         std::uint64_t hi, screen_scratch& scratch) {
    const plan_part& part = plan_->parts[chunk];
    const std::uint64_t n = plan_->length;
    for (std::uint64_t s = part.begin; s < part.end;) {
      if (io_status st = failure_.get()) return st;
      const std::uint64_t e = std::min<std::uint64_t>(s + block_, part.end);
      const std::size_t len = static_cast<std::size_t>(e - s);
      unsigned char* buf = scratch.buf.get();
      bool zeros = false;
      if (io_status st = read_windows(file_, s, e, n, buf, &zeros)) return st;
      if (zeros) {
        screen_block<true>(buf, len, chunk, view, lo, hi, scratch);
      } else {
        screen_block<false>(buf, len, chunk, view, lo, hi, scratch);
      }
      if (options_.progress) options_.progress->done.fetch_add(len, std::memory_order_relaxed);
      s = e;
    }
    return 0;
  }

  template <bool zeros>
  void screen_block(const unsigned char* buf, std::size_t len, std::size_t chunk,
                    const filter_view& view, std::uint64_t lo, std::uint64_t hi,
                    screen_scratch& scratch) {
    const std::uint32_t* cand = scratch.candidates.get();
    const std::size_t count = screen_windows<zeros>(buf, len, view, scratch.no_starts.get(),
                                                    scratch.candidates.get(), vector_screen_);
    std::vector<plan_part>& parts = plan_->parts;
    auto table_of = [&](label_key key) -> const pending_table& {
      return union_[partition_of(spread(key))].table;
    };
    for (std::size_t c = 0; c < count; ++c) {
      if (c + prefetch_ahead < count) {
        const label_key ahead = key_at<zeros>(buf + (cand[c + prefetch_ahead] & offset_bits));
        table_of(ahead).prefetch(ahead);
      }
      const label_key key = key_at<zeros>(buf + (cand[c] & offset_bits));
      const std::uint32_t h = spread(key);
      if (h < lo || h >= hi) continue;
      std::uint64_t ref;
      if (table_of(key).find(key, &ref) && chunk_of(ref) < chunk) {
        parts[chunk_of(ref)].starred.set_shared(ordinal_of(ref));
      }
    }
  }

  file_io& file_;
  const pass_options& options_;
  memory_source& memory_;
  label_plan* plan_;
  worker_pool pool_;
  failure_flag failure_;
  std::uint64_t windows_ = 0;
  std::size_t block_ = 0;
  bool vector_screen_ = false;
  std::uint64_t label_budget_ = 0;  // labels the union may hold at once
  std::uint64_t byte_budget_ = 0;   // and the bytes they may take
  std::vector<std::unique_ptr<label_walker>> walkers_;
  std::vector<std::unique_ptr<chunk_waiting>> waiting_;
  std::vector<std::unique_ptr<screen_scratch>> screens_;
  std::array<union_partition, partitions> union_;
  std::array<std::size_t, partitions> incoming_{};  // a wave's labels for each partition
};

}  // namespace

io_status plan_threaded(file_io& file, const pass_options& options, unsigned threads,
                        label_plan* plan) {
  return threaded_planner(file, options, threads, plan).run();
}

}  // namespace tagsift::internal
