// The threaded stage of the reading phase: the file's windows cut into chunks, each walked on its
// own by the walker of the one-walk path, and the labels still waiting at the chunks' ends
// decided by a union of them and a screen of the later chunks against it.
//
// A label waiting at the end of its chunk can be recurred only by a window of a later chunk. Of
// the lines where one label waits, only the last is in doubt: an earlier one is always recurred
// by the later line's own label field. So the stage, in rounds over ranges of label hashes:
//
//   1. Takes the chunks of its reading (readings.h, chunk_layout.h): a whole number a
//      thread, about 1 MiB each on several threads, 4 MiB on one, and one walker and one
//      screen's buffers a thread; and every part's bits (in one mapping, as many as the data
//      of its chunk can hold lines), and the pages of the walkers' read buffers, before any
//      walk, so that no walk waits on another's mapping of memory.
//   2. Walks a wave of chunks: the chunks are cut in runs side by side, one a thread, and a wave
//      takes the next chunks of every run, the threads taking them in turn, every run's first
//      before any run's second, so that the threads read far apart in the file (threads that
//      read neighbouring chunks crowd one stretch of the page cache, and the kernel's time grows
//      with them). A label that recurs inside its chunk is decided there, and the others, those
//      of the round's hash range, are listed, 8 bytes a label (waiting_lists). While no window
//      of a chunk but a label start can name a label of it, its labels are listed in file order
//      with no table, equal ones and all, and the merge decides them. Each thread counts the
//      labels it files by partition, so that the count before the merge reads threads x
//      partitions, not chunks x partitions. A wave is at least as many chunks as the reading
//      says (two a thread); after a round's first, at least eight a thread while their lists
//      fit the budget's headroom beside the growing region (and 16 MiB), and it grows with the
//      union so that its lists stay within about an eighth of the union's bytes: every wave
//      costs a pass over the region's partitions and waits for its slowest chunk, twice, in the
//      walk and in the merge, and a file of labels that never recur would otherwise take a wave
//      for every few MiB of it.
//   3. Narrows the round's range, to hold the share of its labels that would fit (placed by the
//      union's counts of each hash partition), until the union with the wave's labels fits the
//      budget (or holds no more than round_labels, and no partition more than it may hold); the
//      labels above it wait for a later round. A round starts at the width
//      that the last one's region calls for, so that its first wave does not list every waiting
//      label of the hashes left.
//   4. Grows the union's region (union_region.h) if the wave's labels call for it, and merges
//      the wave's lists into the union (waiting_union), in tasks of a run of partitions each on
//      all threads, each partition chunk by chunk: of the lines of a label, the union's and the
//      wave's, the one latest in the file is kept and the others kept to be starred, as a later
//      wave may bring a line before the union's; the lines are counted by chunk. The stars are
//      set by the tasks of the phase after it, each a run of chunks, with plain writes
//      (late_stars.h): those of the next wave's walk, or the first of the round's screen.
//      Then goes back to 2 for the next wave.
//   5. Screens the chunks after the first that holds a waiting line against the union
//      (round_screen.h), taken from the runs in turn as in 2: a window that names a line of an
//      earlier chunk stars it. A window is first screened by the bytes that the labels of the
//      earlier chunks hold at each position, taken from the lists as they were filed, and the
//      windows at labelled line starts are passed over, since their labels wait in the union
//      themselves. The windows that pass are looked up in the union; where a sample of blocks
//      says that at least as many pass as the union holds lines, through filters first, in
//      stages, each of only the lines that its chunks can star. The inside of a hole is not
//      read: its windows all have key 0.
//   6. Goes back to 2 for the hashes past the round's range, walking the file again.
//
// Every step is linear in the file, the chunks and the labels: a round costs a walk and a screen
// of the file. The union's memory is what its labels take: a label that waits at the end of many
// chunks is held once, and only one wave's lists are held beside it. The budget is the
// reading's (readings.cpp): an eighth of the machine's memory, or under a limit most of
// what the limit leaves. A label of the union takes 10 to 16 bytes in its region (entries of 8
// bytes, a partition between half and four fifths full; 16-byte entries only for a file
// whose line references do not fit) and up to 4 in the screen's filters: 12 to 15 bytes of peak
// memory a waiting label were measured on a file of labels that never recur (bench/README.md). A
// file needs more rounds only when its waiting labels outgrow that, or when one partition would
// hold more than it can name, which the budget reaches first. Nothing is written: every form is
// decided before the writing phase starts.
#include "threaded_stage.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "buffers.h"
#include "first_failure.h"
#include "readings.h"
#include "round_screen.h"
#include "rounds.h"
#include "union_growth.h"
#include "union_screen.h"
#include "waiting_union.h"
#include "walker.h"
#include "window_screen.h"
#include "worker_pool.h"

namespace tagsift::internal {
namespace {

// A wave grows past the reading's least while its lists, at the bytes a chunk the round's waves
// have listed so far, stay within this share of the union's bytes: the lists are held beside the
// union at the merge, so they add at most an eighth to its memory, and the merges that remain
// fall with the union's growth. A quarter made the last waves' lists the peak (doc/design.md).
constexpr std::uint64_t union_bytes_a_list_byte = 8;
// And within this share of what the budget leaves beside the union, so that the rest remains
// for the region's growth: a wave the budget refuses narrows the round.
constexpr std::uint64_t headroom_a_list_byte = 2;
// Chunks a thread that a wave after a round's first takes at least, within that headroom: every
// wave waits for its slowest chunk and hands its work over between the threads, while a union
// still small would hold the waves to the least (doc/design.md). The round's first wave stays at
// the least, so that a small file, or a round whose range is still to narrow, lists little.
constexpr std::uint64_t grown_chunks_a_thread = 8;
// And within these bytes of lists: larger waves gain little against their merge's cost, and hold
// their lists beside the union at the peak (doc/design.md).
constexpr std::uint64_t grown_wave_list_bytes = std::uint64_t{16} << 20;

class threaded_stage {
 public:
  threaded_stage(file_io& file, const pass_options& options, const std::vector<byte_range>& holes,
                 const reading& chosen, label_plan* plan)
      : file_(file),
        options_(options),
        holes_(holes),
        memory_(memory_of(options)),
        plan_(plan),
        reading_(chosen),
        pool_(chosen.threads),
        layout_(chosen.layout) {}

  io_status run() {
    if (io_status st = prepare()) return st;  // 1
    std::uint64_t width = hash_space;         // of the next round's range at its start
    for (std::uint64_t lo = 0; lo < hash_space; lo = union_.range().hi) {
      ++plan_->rounds;
      union_.start({lo, lo + std::min(width, hash_space - lo)});
      count_rounds();
      listed_labels_ = listed_chunks_ = 0;
      for (std::size_t at = 0, walked = 0; walked < layout_.chunks;) {
        const std::size_t a_run = std::max<std::size_t>(wave_chunks() / pool_.size(), 1);
        take_wave(at, a_run);
        at += a_run;
        walked += wave_.size();
        if (io_status st = walk_wave()) return st;  // 2
        if (plan_->rounds == 1 && walked == wave_.size()) note_label_spread();
        if (io_status st = keep_within_budget(layout_.chunks - walked)) return st;  // 3
        if (plan_->rounds == 1) count_rounds();
        if (io_status st = merge_wave()) return st;  // 4
        union_.merged(lists_, wave_);
      }
      width =
          next_width(union_.range().hi - lo, union_.bytes() - union_.fixed_bytes(), byte_budget_);
      rounds_.round_over(lo, union_.range().hi);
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
    // The bits taken here rather than by the walk: a mapping made while the threads walk holds
    // the lock of the address space, which their page faults then wait on.
    if (!place_part_bits(memory_, &holes_, plan_)) return ENOMEM;
    walk_options walk = reading_.walk;
    walk.stop = &failure_;
    walk.holes = &holes_;  // a chunk inside a hole is walked without reading it
    for (unsigned t = 0; t < pool_.size(); ++t) {
      walkers_.push_back(std::make_unique<label_walker>(memory_, walk));
      screens_.push_back(std::make_unique<screen_scratch>());
      // The screen reads into its walker's buffer: a thread walks and screens in turn.
      label_walker& walker = *walkers_.back();
      if (!walker.init(plan_->length, layout_.chunk) ||
          !screens_.back()->init(memory_, walker.block_windows(), walker.read_buffer())) {
        return ENOMEM;
      }
    }
    // Each walker's read buffer touched here, on every thread at once: touched first by the first
    // wave's reads, its pages would be taken while other threads map memory for their tables and
    // lists, each fault then waiting on the lock of the address space.
    pool_.run(pool_.size(), [&](std::size_t t, unsigned) {
      touch_share(walkers_[t]->read_buffer(), walkers_[t]->block_windows(), 0, 1);
    });
    byte_budget_ = reading_.byte_budget;
    label_budget_ = reading_.label_budget;
    partition_bound_ = reading_.partition_bound;
    wave_.reserve(layout_.chunks);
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

  // The rounds counted in the work, as they come to be known (rounds.h). The share of the
  // work done while the first round narrows is that of too small a count, and is not kept (the
  // meter holds what it drew while the work done catches up): kept at each narrowing, the first
  // round's share would be a few times what it is. After it, a count that grows adds work
  // keeping the share, one that shrinks drops it.
  void count_rounds() {
    const std::uint64_t before = plan_->rounds - 1;  // rounds done, covering [0, range.lo)
    if (options_.progress) {
      options_.progress->rounds_now(before, rounds_.rounds(before, union_.range()), round_work());
    }
  }

  // After the first round's first wave, walked over every hash: its labels in each hash
  // partition, the sample that the count of rounds weighs the hashes by.
  void note_label_spread() {
    if (!options_.progress) return;
    std::vector<std::uint64_t> by_partition(region_partitions);
    lists_.add_labels_by_partition(0, region_partitions, by_partition.data());
    std::vector<std::uint64_t> labels(round_count::hash_partitions);
    for (unsigned p = 0; p < region_partitions; ++p)
      labels[hash_partition_of(p)] += by_partition[p];
    rounds_.set_sample(labels);
  }

  // Run r's chunks, one run a thread: [run_begin(r), run_begin(r + 1)).
  std::size_t run_begin(std::size_t r) const { return layout_.run_begin(r, pool_.size()); }

  // Step 2's wave: at least the reading's wave (two chunks a thread; one thread: more); after the
  // round's first wave, as many as keep its lists, at the bytes a chunk that the round's waves
  // listed so far, within a share of the union's bytes after the last merge or
  // grown_chunks_a_thread chunks a thread, whichever is more (or the options' wave_list_bytes), and
  // within a share of what the budget leaves; a whole number a thread. Counts only, so that a file
  // takes the same waves on every run with the same threads.
  std::size_t wave_chunks() const {
    const std::size_t threads = pool_.size();
    const std::size_t least = reading_.wave_chunks;
    if (listed_chunks_ == 0) return least;
    const std::uint64_t a_chunk =
        waiting_lists::slot_bytes +
        (sizeof(std::uint64_t) * listed_labels_ + listed_chunks_ - 1) / listed_chunks_;
    const std::uint64_t held = union_.bytes();
    std::uint64_t room =
        options_.wave_list_bytes ? options_.wave_list_bytes : held / union_bytes_a_list_byte;
    const std::uint64_t left = byte_budget_ > held ? byte_budget_ - held : 0;
    if (options_.wave_list_bytes == 0) {
      // The grown wave only where its lists fit beside the region while it grows by the least,
      // old and new held at once, and beside the lists' own fixed parts: taken out of what the
      // region needs, they would narrow the round or, held already, leave it no room.
      const std::uint64_t region = held - union_.fixed_bytes();
      const std::uint64_t growing =
          held + static_cast<std::uint64_t>(static_cast<double>(region) * least_growth) +
          lists_.fixed_bytes();
      const std::uint64_t headroom = byte_budget_ > growing ? byte_budget_ - growing : 0;
      room = std::max(room, std::min({grown_chunks_a_thread * threads * a_chunk,
                                      grown_wave_list_bytes, headroom / headroom_a_list_byte}));
    }
    room = std::min(room, left / headroom_a_list_byte);
    const std::uint64_t chunks = room / a_chunk / threads * threads;
    const std::uint64_t most = std::min<std::uint64_t>(layout_.chunks, lists_.most_wave_slots());
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(least, std::min<std::uint64_t>(chunks, most)));
  }

  // The chunks of the wave in wave_, by slot: chunks [at, at + a_run) of each run, each run's
  // first before any run's second.
  void take_wave(std::size_t at, std::size_t a_run) {
    wave_.clear();
    for (std::size_t j = 0; j < a_run; ++j) {
      for (unsigned r = 0; r < pool_.size(); ++r) {
        const std::size_t c = run_begin(r) + at + j;
        if (c < run_begin(r + 1)) wave_.push_back(c);
      }
    }
  }

  // Step 2: the chunks of wave_ walked, their waiting labels of the round's range listed.
  io_status walk_wave() {
    if (!lists_.start(union_.range(), wave_.size())) return ENOMEM;
    // The last wave's stars lie in chunks walked before in the round, none of this wave's.
    run_setting_stars(wave_.size(), true, [&](std::size_t slot, unsigned worker) {
      if (failure_.get()) return;
      io_status st =
          walkers_[worker]->walk(file_, &plan_->parts[wave_[slot]], &lists_.sink(worker, slot));
      if (st == 0 && !lists_.file_list(worker, slot)) st = ENOMEM;
      failure_.set(st);
    });
    listed_labels_ += lists_.labels();
    listed_chunks_ += wave_.size();
    return failure_.get();
  }

  // Step 3: the round's range narrowed, the labels above it dropped, until the union with the
  // wave's labels fits the budget (what its region would take while it grows, and beside it the
  // lists or the filters, whichever is more, or nothing past what is held already) and no
  // partition would hold more than its bound, or the range is a single hash; a single hash that
  // does not fit fails the reading for want of memory. Where the last wave brought few new labels,
  // this one's are counted exactly before the region grows for them. A growth sized to the rest of
  // the round is given up for the least one before the range is.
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
      // The region and the lists are held already, and narrowing gives none of it back: a range
      // whose labels the region holds without growing, and whose filters take no more than the
      // lists give back, takes nothing more. Narrowed on, the round would end at a single hash,
      // and the next, sized alike, again.
      if (!fits && !union_.grows() && filter_bytes_a_label * labels <= lists_.bytes()) fits = true;
      const hash_range range = union_.range();
      if (labels <= label_budget_ && fits && union_.fullest() <= partition_bound_) return 0;
      if (range.hi - range.lo <= 1) {
        // A single hash whose least growth the budget cannot hold beside what is held: every
        // round after it would end at a hash as well.
        return fits ? 0 : ENOMEM;
      }
      const narrowing n = {.lo = range.lo,
                           .width = range.hi - range.lo,
                           .labels = labels,
                           .bytes = bytes(),
                           .held = union_.bytes() + lists_.bytes(),
                           .fullest = union_.fullest(),
                           .byte_budget = byte_budget_,
                           .label_budget = label_budget_,
                           .partition_bound = partition_bound_};
      union_.narrow(range.lo + narrowed_width(n, [&](double k) { return union_.hash_holding(k); }));
    }
  }

  // Step 4: the region grown where it must be, each thread moving the partitions it will merge
  // into (taking their new pages, and giving their old ones back as it goes, so that the two
  // regions are not held whole at once), then the wave merged.
  io_status merge_wave() {
    if (union_.grows()) {
      if (!union_.grow(memory_)) return ENOMEM;
      pool_.run(union_.tasks(), [&](std::size_t t, unsigned) { union_.move_in(t); });
      union_.drop_old();
    }
    if (!union_.take_star_room(memory_)) return ENOMEM;
    pool_.run(union_.tasks(),
              [&](std::size_t t, unsigned worker) { union_.merge(lists_, wave_, t, worker); });
    return 0;
  }

  // Runs task(i, worker) for i in [0, count) as one phase, the last merge's stars set beside it
  // (waiting_union::run_setting_stars).
  template <typename Task>
  void run_setting_stars(std::size_t count, bool room_kept, const Task& task) {
    union_.run_setting_stars(pool_, plan_->parts, count, room_kept, task);
  }

  // Step 5: the chunks screened against the union (round_screen.h).
  io_status screen() {
    const round_screen s{.file = file_,
                         .options = options_,
                         .memory = memory_,
                         .holes = holes_,
                         .layout = layout_,
                         .block = walkers_[0]->block_windows(),
                         .io_block = reading_.walk.block_size,
                         .vector_screen = vector_screen_,
                         .pool = pool_,
                         .scratch = screens_,
                         .failure = failure_,
                         .plan = plan_};
    return screen_round(s, union_);
  }

  file_io& file_;
  const pass_options& options_;
  const std::vector<byte_range>& holes_;  // the file's, for the chunk walks
  memory_source& memory_;
  label_plan* plan_;
  const reading& reading_;  // the threads, chunks, walk options and budgets it takes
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
  // The chunks of the wave, by slot: set between phases, read by steps 2 and 4.
  std::vector<std::size_t> wave_;
  // Filled in step 2, read in steps 3 and 4; union_lists.h says who writes what.
  waiting_lists lists_;
  // The rounds as the progress counts them: its sample set after the first wave's walk, each
  // round noted at its end, read by count_rounds.
  round_count rounds_;
  // The labels the round's waves listed, and their chunks: added to after each walk of step 2,
  // read when the next wave is sized.
  std::uint64_t listed_labels_ = 0, listed_chunks_ = 0;
  // Narrowed in step 3, merged into in step 4, read in step 5.
  waiting_union union_;
};

}  // namespace

io_status plan_threaded(file_io& file, const pass_options& options,
                        const std::vector<byte_range>& holes, const reading& chosen,
                        label_plan* plan) {
  return threaded_stage(file, options, holes, chosen, plan).run();
}

}  // namespace tagsift::internal
