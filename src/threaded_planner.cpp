// The threaded stage of the reading phase: the file's windows cut into chunks, each walked on its
// own by the walker of the one-walk path, and the labels still waiting at the chunks' ends
// decided by a union of them and a screen of the later chunks against it.
//
// A label waiting at the end of its chunk can be recurred only by a window of a later chunk. Of
// the lines where one label waits, only the last is in doubt: an earlier one is always recurred
// by the later line's own label field. So the stage, in rounds over ranges of label hashes:
//
//   1. Cuts the windows into chunks (chunk_layout.h): a whole number a thread, about 1 MiB each
//      on several threads, 4 MiB on one, and takes one walker and one screen's buffers a thread.
//   2. Walks a wave of chunks, the threads taking them in turn: a label that recurs inside its
//      chunk is decided there, and the others, those of the round's hash range, are listed, 8
//      bytes a label (waiting_lists). While no window of a chunk but a label start can name a
//      label of it, its labels are listed in file order with no table, equal ones and all, and
//      the merge decides them. A wave is at least two chunks a thread, and grows with the union
//      so that its lists stay within about a quarter of the union's bytes: every wave costs a
//      pass over the region's partitions and waits for its slowest chunk, twice, in the walk and
//      in the merge, and a file of labels that never recur would otherwise take a wave for every
//      few MiB of it.
//   3. Narrows the round's range, halving it until the union with the wave's labels fits the
//      budget (or holds no more than round_labels, and no partition more than it may hold); the
//      labels above it wait for a later round.
//   4. Grows the union's region (union_region.h) if the wave's labels call for it, and merges
//      the wave's lists into the union (waiting_union), in tasks of a run of partitions each on
//      all threads, each partition chunk by chunk in file order: the last line of every label
//      is kept, the earlier lines starred. Then goes back to 2 for the next wave.
//   5. Screens every chunk after the first against the union (union_screen.h): a window that
//      names a line of an earlier chunk stars it. The chunks go in stages, each against a filter
//      of only the lines that its chunks can star; a window is first screened by the bytes the
//      union's labels hold at each position, and the windows at labelled line starts are passed
//      over, since their labels wait in the union themselves.
//   6. Goes back to 2 for the hashes past the round's range, walking the file again.
//
// Every step is linear in the file, the chunks and the labels: a round costs a walk and a screen
// of the file. The union's memory is what its labels take: a label that waits at the end of many
// chunks is held once, and only one wave's lists are held beside it. The budget is an eighth of
// the memory the process may use; a label of the union takes 11 to 16 bytes in its region
// (entries of 8 bytes, a partition between half and three quarters full; 16-byte entries only
// for a file whose line references do not fit) and up to 4 in the screen's filters: about 19
// bytes of peak memory a waiting label were measured on a file of labels that never recur. A
// file needs more rounds only when its waiting labels outgrow that, or when one partition would
// hold more than it can name, which the budget reaches first.
// Nothing is written: every form is decided before the writing phase starts.
#include "threaded_planner.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "chunk_layout.h"
#include "first_failure.h"
#include "label_walk.h"
#include "machine_limits.h"
#include "union_screen.h"
#include "waiting_union.h"
#include "window_screen.h"
#include "worker_pool.h"

namespace tagsift::internal {
namespace {

// Least chunks a wave, a thread: more take fewer merges, but the union's region makes room for
// every label a wave brings, most of which a typical listing holds already. Measured on 15 CPUs,
// two chunks a thread keep a typical listing of 256 MiB at 46 MiB (eight: 106 MiB) and as fast;
// one thread's larger chunks are merged eight at a time, a fifth faster on labels that never
// recur.
constexpr unsigned chunks_a_thread_in_wave = 2;
constexpr unsigned chunks_in_lone_wave = 8;
// A wave grows past that while its lists, at the bytes a chunk the round's waves have listed so
// far, stay within this share of the union's bytes: the lists are held beside the union at the
// merge, so they add at most a quarter to its memory, and the merges that remain fall with the
// union's growth.
constexpr std::uint64_t union_bytes_a_list_byte = 4;
// And within this share of what the budget leaves beside the union, so that the rest remains
// for the region's growth: a wave the budget refuses narrows the round.
constexpr std::uint64_t headroom_a_list_byte = 2;
// Bytes of filter a label of the union is counted at: filter_bits_a_key bits in each of the
// copies the stages' filters hold at most. A filter's size is rounded up to a power of two, so it
// may take up to twice this.
constexpr std::uint64_t filter_bytes_a_label = screen_stages::most_copies * filter_bits_a_key / 8;

class threaded_planner {
 public:
  threaded_planner(file_io& file, const pass_options& options, const std::vector<byte_range>& holes,
                   unsigned threads, label_plan* plan)
      : file_(file),
        options_(options),
        holes_(holes),
        memory_(options.memory ? *options.memory : system_memory()),
        plan_(plan),
        pool_(threads),
        layout_(lay_out_chunks(options, pool_.size(), plan->length)) {}

  io_status run() {
    if (io_status st = prepare()) return st;  // 1
    for (std::uint64_t lo = 0; lo < hash_space; lo = union_.range().hi) {
      ++plan_->rounds;
      union_.start({lo, hash_space});
      count_rounds();
      listed_labels_ = listed_chunks_ = 0;
      for (std::size_t w0 = 0, w1 = 0; w0 < layout_.chunks; w0 = w1) {
        w1 = std::min(w0 + wave_chunks(), layout_.chunks);
        if (io_status st = walk_wave(w0, w1)) return st;                        // 2
        if (io_status st = keep_within_budget(layout_.chunks - w1)) return st;  // 3
        if (plan_->rounds == 1) count_rounds();
        if (io_status st = merge_wave(w0)) return st;  // 4
        union_.merged(w1 - w0);
      }
      lists_.release();                        // room for the screen's filters
      if (io_status st = screen()) return st;  // 5
    }                                          // 6
    // The rounds counted in the work but not needed leave it.
    if (options_.progress) {
      options_.progress->rounds_now(plan_->rounds, plan_->rounds, round_work());
    }
    for (const auto& w : walkers_) plan_->passes += w->walks();
    return 0;
  }

 private:
  // Step 1: the parts, one a chunk, and every thread's scratch.
  io_status prepare() {
    plan_->threads = pool_.size();
    plan_->parts.resize(layout_.chunks);
    for (std::size_t c = 0; c < layout_.chunks; ++c) {
      plan_->parts[c].begin = layout_.begin(c);
      plan_->parts[c].end = layout_.end(c);
    }
    walk_options walk = layout_.walk;
    walk.stop = &failure_;
    walk.holes = &holes_;  // a chunk inside a hole is walked without reading it
    for (unsigned t = 0; t < pool_.size(); ++t) {
      walkers_.push_back(std::make_unique<label_walker>(memory_, walk));
      screens_.push_back(std::make_unique<screen_scratch>());
      if (!walkers_.back()->init(plan_->length, layout_.chunk) ||
          !screens_.back()->init(memory_, walk.block_size)) {
        return ENOMEM;
      }
    }
    const std::uint64_t memory = usable_memory();
    byte_budget_ = options_.round_bytes ? options_.round_bytes
                   : memory             ? memory / 8
                                        : ~std::uint64_t{0};
    label_budget_ = options_.round_labels ? options_.round_labels : ~std::uint64_t{0};
    partition_bound_ = options_.partition_labels ? options_.partition_labels : most_partition_keys;
    if (!lists_.init(memory_, layout_.chunks, pool_.size(), layout_.labels_a_chunk) ||
        !union_.init(memory_, layout_.chunks, layout_.labels_a_chunk, pool_.size(),
                     options_.line_ref_bits)) {
      return ENOMEM;
    }
#ifdef TAGSIFT_AVX2
    vector_screen_ = options_.vector_code && have_avx2();
#endif
    return 0;
  }

  // The work of a round: a walk and a screen of the file.
  std::uint64_t round_work() const { return 2 * layout_.windows; }

  // The rounds counted in the work, as they come to be known. In the first round they are the
  // hashes over its range's width, which only narrows as its waves come; the share of the work
  // done until then is that of too small a count, and is not kept (the meter holds what it drew
  // while the work done catches up): kept at each narrowing, the first round's share would be a
  // few times what it is. After it, the rounds to come are the hashes left over the mean width
  // of the rounds done: one round's width is any from half the budget's to the whole of it, so a
  // single one may count twice the rounds needed. A count that grows then adds work keeping the
  // share, one that shrinks drops it.
  void count_rounds() {
    const hash_range range = union_.range();
    const std::uint64_t before = plan_->rounds - 1;  // rounds done, covering [0, range.lo)
    const std::uint64_t rounds =
        before == 0 ? (hash_space + range.hi - 1) / range.hi
                    : before + ((hash_space - range.lo) * before + range.lo - 1) / range.lo;
    if (options_.progress) options_.progress->rounds_now(before, rounds, round_work());
  }

  // Step 2's wave: at least two chunks a thread (one thread: chunks_in_lone_wave); after the
  // round's first wave, as many as keep its lists, at the bytes a chunk that the round's waves
  // listed so far, within a share of the union's bytes after the last merge (or the options'
  // wave_list_bytes) and within a share of what the budget leaves; a whole number a thread.
  // Counts only, so that a file takes the same waves on every run with the same threads.
  std::size_t wave_chunks() const {
    const std::size_t threads = pool_.size();
    const std::size_t least =
        threads == 1 ? chunks_in_lone_wave : chunks_a_thread_in_wave * threads;
    if (listed_chunks_ == 0) return least;
    const std::uint64_t a_chunk =
        waiting_lists::slot_bytes +
        (sizeof(std::uint64_t) * listed_labels_ + listed_chunks_ - 1) / listed_chunks_;
    const std::uint64_t held = union_.bytes();
    std::uint64_t room =
        options_.wave_list_bytes ? options_.wave_list_bytes : held / union_bytes_a_list_byte;
    const std::uint64_t left = byte_budget_ > held ? byte_budget_ - held : 0;
    room = std::min(room, left / headroom_a_list_byte);
    const std::uint64_t chunks = room / a_chunk / threads * threads;
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(least, std::min<std::uint64_t>(chunks, layout_.chunks)));
  }

  // Step 2: the chunks [w0, w1) walked, their waiting labels of the round's range listed.
  io_status walk_wave(std::size_t w0, std::size_t w1) {
    if (!lists_.start(union_.range(), w1 - w0)) return ENOMEM;
    pool_.run(w1 - w0, [&](std::size_t slot, unsigned worker) {
      if (failure_.get()) return;
      io_status st = walkers_[worker]->walk(file_, &plan_->parts[w0 + slot], &lists_.sink(worker));
      if (st == 0 && !lists_.file(worker, slot)) st = ENOMEM;
      failure_.set(st);
    });
    listed_labels_ += lists_.labels();
    listed_chunks_ += w1 - w0;
    return failure_.get();
  }

  // Step 3: the round's range halved, the labels above it dropped, until the union with the
  // wave's labels fits the budget (what its region would take while it grows, and beside it the
  // lists or the filters, whichever is more) and no partition would hold more than its bound, or
  // the range is a single hash. Where the last wave brought few new labels, this one's are counted
  // exactly before the region grows for them. A growth sized to the rest of the round is given up
  // for the least one before the range is.
  io_status keep_within_budget(std::size_t chunks_after) {
    // What no narrowing gives back: the wave's lists and the union's fixed parts. When they
    // alone outgrow the budget, narrowing would only cut the rounds down to a hash each, each
    // walking the file again; fewer threads, with fewer lists, are the way on.
    if (lists_.bytes() + union_.fixed_bytes() >= byte_budget_) return ENOMEM;
    for (;;) {
      std::uint64_t labels = union_.count(lists_, chunks_after);
      if (union_.worth_recounting()) {
        pool_.run(union_.tasks(), [&](std::size_t t, unsigned) { union_.recount(lists_, t); });
        labels = union_.replan();
      }
      // The lists are given back before the screen's filters are taken: the region is held
      // with one or the other.
      auto bytes = [&] {
        return union_.bytes_after_count() + std::max(lists_.bytes(), filter_bytes_a_label * labels);
      };
      bool fits = bytes() <= byte_budget_;
      if (!fits && union_.plan_least_growth()) fits = bytes() <= byte_budget_;
      const hash_range range = union_.range();
      if ((labels <= label_budget_ && fits && union_.fullest() <= partition_bound_) ||
          range.hi - range.lo <= 1) {
        return 0;
      }
      union_.narrow(range.lo + (range.hi - range.lo) / 2);
    }
  }

  // Step 4: the region grown where it must be, each thread moving the partitions it will merge
  // into (and so touching their pages first), then the wave merged, whose first chunk is w0.
  io_status merge_wave(std::size_t w0) {
    if (union_.grows()) {
      if (!union_.grow(memory_)) return ENOMEM;
      pool_.run(pool_.size(), [&](std::size_t t, unsigned) { union_.touch(t, pool_.size()); });
      pool_.run(union_.tasks(), [&](std::size_t t, unsigned) { union_.move_in(t); });
      union_.drop_old();
    }
    pool_.run(union_.tasks(),
              [&](std::size_t t, unsigned) { union_.merge(lists_, w0, t, plan_->parts); });
    return 0;
  }

  // Step 5: the chunks screened against the union, stage by stage.
  io_status screen() {
    if (union_.size() == 0) {
      if (options_.progress) options_.progress->done(layout_.windows);
      return 0;
    }
    pool_.run(slices, [&](std::size_t s, unsigned worker) {
      union_.count_lines(static_cast<unsigned>(s), worker);
    });
    union_.add_up_lines();
    screen_stages stages;
    if (!stages.init(memory_, union_.lines_per_chunk(), layout_.chunks)) return ENOMEM;
    auto filters = std::make_unique<stage_filters>();
    if (!filters->init(memory_, stages)) return ENOMEM;
    pool_.run(slices, [&](std::size_t s, unsigned) {
      filters->add(union_, stages, static_cast<unsigned>(s));
    });
    std::vector<filter_view> views(stages.count());
    for (unsigned s = 0; s < stages.count(); ++s) views[s] = filters->view(s);
    const chunk_screen screen{
        file_,          plan_->length, layout_.walk.block_size, options_.vector_code,
        vector_screen_, &failure_,     options_.progress};
    pool_.run(layout_.chunks, [&](std::size_t c, unsigned worker) {
      if (failure_.get()) return;
      if (!stages.screens(c)) {
        if (options_.progress) options_.progress->done(layout_.end(c) - layout_.begin(c));
        return;
      }
      failure_.set(
          screen.run(c, union_, views[stages.stage_of(c)], plan_->parts, *screens_[worker]));
    });
    return failure_.get();
  }

  file_io& file_;
  const pass_options& options_;
  const std::vector<byte_range>& holes_;  // the file's, for the chunk walks
  memory_source& memory_;
  label_plan* plan_;
  worker_pool pool_;
  // Set in the constructor and prepare(), read by every phase.
  const chunk_layout layout_;
  std::uint64_t byte_budget_ = 0;      // bytes the union and a wave's lists may take at once
  std::uint64_t label_budget_ = 0;     // labels the union may hold
  std::uint64_t partition_bound_ = 0;  // labels one partition of the union may hold
  bool vector_screen_ = false;
  // Thread t's walker and screen buffers, used only by the thread that the pool numbers t.
  std::vector<std::unique_ptr<label_walker>> walkers_;
  std::vector<std::unique_ptr<screen_scratch>> screens_;
  // Any thread reports its failure here; every phase looks at it.
  first_failure failure_;
  // Filled in step 2, read in steps 3 and 4; waiting_union.h says who writes what.
  waiting_lists lists_;
  // The labels the round's waves listed, and their chunks: added to after each walk of step 2,
  // read when the next wave is sized.
  std::uint64_t listed_labels_ = 0, listed_chunks_ = 0;
  // Narrowed in step 3, merged into in step 4, read in step 5.
  waiting_union union_;
};

}  // namespace

io_status plan_threaded(file_io& file, const pass_options& options,
                        const std::vector<byte_range>& holes, unsigned threads, label_plan* plan) {
  return threaded_planner(file, options, holes, threads, plan).run();
}

}  // namespace tagsift::internal
