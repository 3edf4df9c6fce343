// The threaded stage of the reading phase: the file's windows cut into chunks, each walked on its
// own by the walker of the one-walk path, and the labels still waiting at the chunks' ends
// decided by a union of them and a screen of the later chunks against it.
//
// A label waiting at the end of its chunk can be recurred only by a window of a later chunk. Of
// the lines where one label waits, only the last is in doubt: an earlier one is always recurred
// by the later line's own label field. So the stage, in rounds over ranges of label hashes:
//
//   1. Cuts the windows into chunks (chunk_layout.h): a whole number a thread, about 1 MiB each
//      on several threads, and takes one walker and one screen's buffers a thread.
//   2. Walks every chunk, the threads taking them in turn: a label that recurs inside its chunk
//      is decided there, and the others, those of the walk round's hash range, are listed, 8
//      bytes a label (waiting_lists). When the lists outgrow their budget the range is halved,
//      and the rest of the hashes wait for a later walk round.
//   3. Takes, of the hashes listed, the widest range from the first whose union fits the budget:
//      the union's tables and filters beside the lists, and no more than round_labels labels.
//   4. Builds the union of that range (waiting_union), partition by partition on all threads,
//      each partition chunk by chunk in file order: the last line of every label is kept, the
//      earlier lines starred.
//   5. Screens every chunk after the first against the union (union_screen.h): a window that
//      names a line of an earlier chunk stars it. The chunks go in stages, each against a filter
//      of only the lines that its chunks can star.
//   6. Goes back to 3 for the rest of the hashes listed, then to 2 for the hashes past them.
//
// Every step is linear in the file, the chunks and the labels: a round costs a screen of the
// file, a walk round a walk of it too. The budget is an eighth of the memory the process may use;
// the lists take at most a quarter of it, a waiting label some 8 bytes there and about 25 in the
// union (its table entry of 16 bytes, the tables kept at most three quarters full, and up to 32
// bits of filters), so that a file needs a second round only when more than about one label in
// every 25 bytes of the budget waits at a chunk's end. Nothing is written: every form is
// decided before the writing phase starts.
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

// The budget's share that the lists may take, and, with round_labels set, the labels they may
// hold for each label a union may.
constexpr std::uint64_t list_share = 4;
constexpr std::uint64_t listed_a_union_label = 4;
// Bytes of filter a label of the union takes at most: 16 bits in each of two stages.
constexpr std::uint64_t filter_bytes_a_label = 4;

class threaded_planner {
 public:
  threaded_planner(file_io& file, const pass_options& options, unsigned threads, label_plan* plan)
      : file_(file),
        options_(options),
        memory_(options.memory ? *options.memory : system_memory()),
        plan_(plan),
        pool_(threads),
        layout_(lay_out_chunks(options, pool_.size(), plan->length)) {}

  io_status run() {
    if (io_status st = prepare()) return st;  // 1
    add_work(options_.progress, 2 * layout_.windows);
    for (std::uint64_t lo = 0; lo < hash_space;) {
      if (lo != 0) add_work(options_.progress, 2 * layout_.windows);
      if (io_status st = walk_chunks({lo, hash_space})) return st;  // 2
      const std::uint64_t listed = lists_.range().hi;
      for (bool first = true; lo < listed; first = false) {
        if (!first) add_work(options_.progress, layout_.windows);
        const hash_range range = union_range(lo, listed);  // 3
        if (io_status st = decide(range)) return st;       // 4, 5
        lo = range.hi;                                     // 6
      }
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
    for (unsigned t = 0; t < pool_.size(); ++t) {
      walkers_.push_back(std::make_unique<label_walker>(memory_, walk));
      screens_.push_back(std::make_unique<screen_scratch>());
      if (!walkers_.back()->init(plan_->length, layout_.chunk) ||
          !screens_.back()->init(memory_, walk.block_size)) {
        return ENOMEM;
      }
    }
    const std::uint64_t memory = usable_memory();
    byte_budget_ = memory ? memory / 8 : ~std::uint64_t{0};
    label_budget_ = options_.round_labels ? options_.round_labels : ~std::uint64_t{0};
    std::uint64_t list_budget = byte_budget_ / list_share;
    if (options_.round_labels) {
      list_budget = std::min(list_budget,
                             listed_a_union_label * options_.round_labels * sizeof(std::uint64_t));
    }
    if (!lists_.init(memory_, layout_.chunks, pool_.size(), layout_.labels_a_chunk, list_budget) ||
        !union_.init(memory_, layout_.chunks)) {
      return ENOMEM;
    }
#ifdef TAGSIFT_AVX2
    vector_screen_ = options_.vector_code && have_avx2();
#endif
    return 0;
  }

  // Step 2: every chunk walked, its waiting labels of the range listed.
  io_status walk_chunks(hash_range range) {
    lists_.start(range);
    pool_.run(layout_.chunks, [&](std::size_t c, unsigned worker) {
      if (failure_.get()) return;
      io_status st = walkers_[worker]->walk(file_, &plan_->parts[c], &lists_.sink(worker));
      if (st == 0 && !lists_.file(worker, c)) st = ENOMEM;
      failure_.set(st);
    });
    return failure_.get();
  }

  // Step 3: the widest range of hashes from lo, below hi, whose union fits the budget; halved
  // until it does, or until it is a single hash.
  hash_range union_range(std::uint64_t lo, std::uint64_t hi) {
    hash_range range{lo, hi};
    for (;;) {
      const std::uint64_t labels = union_.count(lists_, range);
      const std::uint64_t bytes =
          lists_.bytes() + union_.bytes_after_count() + filter_bytes_a_label * labels;
      if ((labels <= label_budget_ && bytes <= byte_budget_) || range.hi - range.lo <= 1) {
        return range;
      }
      range.hi = range.lo + (range.hi - range.lo) / 2;
    }
  }

  // Steps 4 and 5 for the range that union_range gave last.
  io_status decide(hash_range range) {
    ++plan_->rounds;
    std::vector<plan_part>& parts = plan_->parts;
    pool_.run(partitions, [&](std::size_t p, unsigned) {
      if (!union_.build(lists_, static_cast<unsigned>(p), parts)) failure_.set(ENOMEM);
    });
    if (io_status st = failure_.get()) return st;
    if (union_.size() == 0) {
      if (options_.progress) options_.progress->done += layout_.windows;
    } else if (io_status st = screen(range)) {
      return st;
    }
    return union_.release() ? 0 : ENOMEM;
  }

  // Step 5: the chunks screened against the union, stage by stage.
  io_status screen(hash_range) {
    screen_stages stages;
    if (!stages.init(memory_, union_.lines_per_chunk(), layout_.chunks)) return ENOMEM;
    auto filters = std::make_unique<stage_filters>();
    if (!filters->init(memory_, stages)) return ENOMEM;
    pool_.run(partitions, [&](std::size_t p, unsigned) {
      filters->add(union_, stages, static_cast<unsigned>(p));
    });
    std::vector<filter_view> views(stages.count());
    for (unsigned s = 0; s < stages.count(); ++s) views[s] = filters->view(s);
    const chunk_screen screen{file_,          plan_->length, layout_.walk.block_size,
                              vector_screen_, &failure_,     options_.progress};
    pool_.run(layout_.chunks, [&](std::size_t c, unsigned worker) {
      if (failure_.get()) return;
      if (!stages.screens(c)) {
        if (options_.progress) {
          options_.progress->done.fetch_add(layout_.end(c) - layout_.begin(c),
                                            std::memory_order_relaxed);
        }
        return;
      }
      failure_.set(
          screen.run(c, union_, views[stages.stage_of(c)], plan_->parts, *screens_[worker]));
    });
    return failure_.get();
  }

  file_io& file_;
  const pass_options& options_;
  memory_source& memory_;
  label_plan* plan_;
  worker_pool pool_;
  // Set in the constructor and prepare(), read by every phase.
  const chunk_layout layout_;
  std::uint64_t byte_budget_ = 0;   // bytes the lists and a round's union may take at once
  std::uint64_t label_budget_ = 0;  // labels a round's union may hold
  bool vector_screen_ = false;
  // Thread t's walker and screen buffers, used only by the thread that the pool numbers t.
  std::vector<std::unique_ptr<label_walker>> walkers_;
  std::vector<std::unique_ptr<screen_scratch>> screens_;
  // Any thread reports its failure here; every phase looks at it.
  first_failure failure_;
  // Filled in step 2 and read in steps 3 and 4; see waiting_union.h for who writes what.
  waiting_lists lists_;
  // Built in step 4, read in step 5.
  waiting_union union_;
};

}  // namespace

void add_work(pass_progress* progress, std::uint64_t more) {
  if (!progress) return;
  const std::uint64_t total = progress->total.load(std::memory_order_relaxed);
  const std::uint64_t done = std::min(progress->done.load(std::memory_order_relaxed), total);
  // (done + extra) / (total + more + extra) is at least done / total once extra is done * more
  // / (total - done), rounded up. Done is raised first, so that a reader in between sees a
  // larger share, never a smaller one.
  std::uint64_t extra = more;
  if (done != total) {
    const long double exact = static_cast<long double>(done) * more / (total - done);
    extra = done == 0 ? 0 : static_cast<std::uint64_t>(exact) + 1;
  }
  progress->done.fetch_add(extra, std::memory_order_relaxed);
  progress->total.fetch_add(done == total ? more : more + extra, std::memory_order_relaxed);
}

io_status plan_threaded(file_io& file, const pass_options& options, unsigned threads,
                        label_plan* plan) {
  return threaded_planner(file, options, threads, plan).run();
}

}  // namespace tagsift::internal
