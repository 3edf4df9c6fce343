// The readings of a file and the cost model that orders them.
#include "readings.h"

#include <algorithm>

#include "sizes.h"
#include "union_lists.h"
#include "union_region.h"

namespace tagsift::internal {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// The chunk walks' filters are smaller than that of one walk, to keep each thread's memory small.
constexpr unsigned threaded_filter_word_bits = 13;
// Chunks a wave, a thread: more take fewer merges, but the union's region makes room for every
// label a wave brings, most of which a typical listing holds already; one thread's larger chunks
// are merged eight at a time, which is faster on labels that never recur (doc/design.md). Where
// memory is short, one thread merges two at a time: its lists then leave the union room for
// fewer rounds.
constexpr unsigned chunks_a_thread_in_wave = 2;
constexpr unsigned chunks_in_lone_wave = 8;
constexpr unsigned chunks_in_short_lone_wave = 2;

// What each thread of the threaded stage takes besides its scratch: the stack that the worker
// pool starts it with (1 MiB, worker_pool.cpp) and its guard page, with room to spare. Address
// space that is never touched, but an address space limit counts it all.
constexpr std::uint64_t stack_bytes_a_thread = mib + mib / 8;
// Bytes a label of a chunk takes in the walk's table, in full buckets. A chunk whose table
// takes more fails its reading for want of memory, and the next is taken.
constexpr std::uint64_t table_bytes_a_label = 16;
// Of what a limit leaves, the share kept back for what no estimate counts (the allocator's own
// bookkeeping, the plan's vectors, a later thread's stack) and for the counts' errors.
constexpr std::uint64_t limit_margin_share = 32;
constexpr std::uint64_t limit_margin_least = 4 * mib;
// Without a limit, the budget is this share of the machine's memory: what a run may take
// without crowding out the rest of the machine.
constexpr std::uint64_t unlimited_share = 8;

// Units of the cost model, in thousandths of a round: a walk and a screen of the whole file on
// one thread; and the merges of every waiting label over all rounds, measured at two and a half
// rounds (doc/design.md).
constexpr std::uint64_t round_cost = 1000;
constexpr std::uint64_t merge_cost = 2500;
// What no reading costs: it cannot have its memory.
constexpr std::uint64_t cannot = ~std::uint64_t{0};

walk_options one_walk_options(const pass_options& options) {
  walk_options w;
  w.block_size = io_block(options, 1);
  w.max_pending = options.max_pending != 0 ? options.max_pending : default_max_pending;
  w.vector_code = options.vector_code;
  w.progress = options.progress;
  return w;
}

walk_options chunk_walk_options(const pass_options& options, const chunk_layout& layout) {
  walk_options w = one_walk_options(options);
  w.block_size = io_block(options, layout.threads);
  if (layout.threads > 1) w.filter_word_bits = threaded_filter_word_bits;
  // Left to the pass, a chunk's table may hold every label of the chunk: a chunk is then walked
  // once.
  if (options.max_pending == 0)
    w.max_pending = std::max(default_max_pending, layout.labels_a_chunk);
  return w;
}

// What the threaded stage takes for certain besides the union and a wave's lists: each thread's
// stack, walker (its block, the lists of a block's starts, its table at the most a chunk calls
// for) and screen buffers, the plan's star bits (a bit for each of the file's most `labels`,
// and a part's bits may round up to a word and take a few more where holes cross it), and the
// writing's blocks.
std::uint64_t fixed_bytes(const reading& r, std::uint64_t labels) {
  const std::uint64_t block = r.walk.block_size;
  const std::uint64_t walker =
      (block + 128) + 4 * block + block / 8 + 32 * most_labels(block) +
      table_bytes_a_label * std::min<std::uint64_t>(r.layout.labels_a_chunk, r.walk.max_pending);
  const std::uint64_t screen = (block + 128) + 4 * block + block / 4;
  const std::uint64_t thread = stack_bytes_a_thread + walker + screen;
  const std::uint64_t bits = labels / 8 + 9 * std::uint64_t{r.layout.chunks};
  return r.threads * thread + bits + r.threads * (r.write_block + 64);
}

// The bytes a wave's lists take at the most, as the threaded stage counts them against the
// budget: each thread's list of a chunk's labels as its walk hands them on (a key and a partition
// a label, a count a partition), and the lists of the wave's chunks with their slots.
std::uint64_t wave_bytes(const reading& r) {
  const std::uint64_t labels = r.layout.labels_a_chunk;
  const std::uint64_t taking = (sizeof(std::uint64_t) + sizeof(std::uint16_t)) * labels +
                               sizeof(std::uint32_t) * region_partitions;
  return r.threads * taking +
         r.wave_chunks * (sizeof(std::uint64_t) * labels + waiting_lists::slot_bytes);
}

// The budget of a reading on the chunks: the options', or without a limit a share of the
// memory, or under one what it leaves after the fixed needs and a margin, never more than
// without it (0: nothing is left), on a file that can hold `labels` labels.
std::uint64_t budget_of(const reading& r, const pass_options& options, std::uint64_t labels) {
  if (options.round_bytes != 0) return options.round_bytes;
  const machine_limits& m = options.machine;
  const std::uint64_t unlimited = m.memory != 0 ? m.memory / unlimited_share : ~std::uint64_t{0};
  if (m.limit_left == no_memory_bound) return unlimited;
  const std::uint64_t kept =
      fixed_bytes(r, labels) + std::max(limit_margin_least, m.limit_left / limit_margin_share);
  if (m.limit_left <= kept) return 0;
  return std::min(unlimited, m.limit_left - kept);
}

// A count of bytes with its unit, in MiB where it is a whole number of them.
std::string bytes_text(std::uint64_t n) {
  if (n >= mib && n % mib == 0) return std::to_string(n / mib) + " MiB";
  return std::to_string(n) + " bytes";
}

// The readings on the chunks, on `threads` threads and a wave of `wave` chunks, its rounds and
// cost counted for `waiting` labels.
reading on_chunks(std::uint64_t length, const pass_options& options, unsigned threads,
                  std::size_t wave, std::uint64_t waiting) {
  reading r;
  r.way = reading_way::chunks;
  r.threads = threads;
  r.layout = lay_out_chunks(options, threads, length);
  r.walk = chunk_walk_options(options, r.layout);
  r.wave_chunks = wave;
  r.write_block = io_block(options, threads);
  r.byte_budget = budget_of(r, options, waiting);
  r.label_budget = options.round_labels ? options.round_labels : ~std::uint64_t{0};
  r.partition_bound = options.partition_labels ? options.partition_labels : most_partition_keys;
  const std::uint64_t lists = wave_bytes(r);
  if (r.byte_budget <= lists) {
    r.cost = cannot;
    r.why = std::to_string(threads) + " threads: the lists of a wave pass the budget of " +
            bytes_text(r.byte_budget);
    return r;
  }
  const std::uint64_t room = r.byte_budget - lists;
  const std::uint64_t most = std::max<std::uint64_t>(room / budget_bytes_a_waiting_label, 1);
  std::uint64_t rounds = std::max<std::uint64_t>((waiting + most - 1) / most, 1);
  if (r.label_budget != ~std::uint64_t{0}) {
    rounds = std::max<std::uint64_t>(rounds, (waiting + r.label_budget - 1) / r.label_budget);
  }
  r.cost = (rounds * round_cost + merge_cost) / threads;
  r.why = std::to_string(threads) + " threads, waves of " + std::to_string(wave) +
          " chunks: about " + std::to_string(rounds) + " rounds of a budget of " +
          bytes_text(r.byte_budget);
  return r;
}

// The one walk over the whole file; with or_full, given up as soon as its table fills.
reading one_walk(std::uint64_t length, const pass_options& options, bool or_full,
                 const std::string& why) {
  reading r;
  r.way = or_full ? reading_way::one_walk_or_full : reading_way::one_walk;
  r.walk = one_walk_options(options);
  r.walk.full_ends_walk = or_full;
  r.layout.windows = window_end(length);
  r.write_block = io_block(options, 1);
  r.why = why;
  return r;
}

}  // namespace

std::vector<reading> readings_for(std::uint64_t length, const pass_options& options,
                                  const std::vector<byte_range>* holes) {
  std::vector<reading> out;
  const std::uint64_t windows = window_end(length);
  // Before the reading no label has been seen: the most the file's data can hold, all of them
  // waiting.
  const std::uint64_t waiting = windows == 0 ? 0 : most_labels_in(holes, 0, windows);
  const bool chunkable = length >= label_width;
  const std::size_t bound = one_walk_options(options).max_pending;
  if (!chunkable) {
    out.push_back(one_walk(length, options, false, "shorter than a label: no window"));
    return out;
  }
  if (options.threads != 0 || options.chunk_size != 0) {
    // The threads or the chunks the options ask for, then fewer threads where memory is short
    // for their buffers, down to one.
    const unsigned asked = options.threads != 0 ? options.threads : 1;
    for (unsigned t = asked; t >= 1; t /= 2) {
      if (t > 1 || options.chunk_size != 0) {
        reading r = on_chunks(length, options, t,
                              t == 1 ? chunks_in_lone_wave : chunks_a_thread_in_wave * t, waiting);
        r.why = (t == asked ? "the threads asked for; " : "fewer threads, less memory; ") + r.why;
        out.push_back(std::move(r));
      } else {
        out.push_back(one_walk(length, options, false, "the one thread asked for"));
      }
      if (t == 1) break;
    }
    if (out.back().way != reading_way::one_walk) {
      out.push_back(one_walk(length, options, false, "the last: memory bounded"));
    }
    return out;
  }
  const unsigned most_threads = static_cast<unsigned>(std::clamp<std::uint64_t>(
      length / min_bytes_per_thread, 1, std::max(options.machine.cpus, 1u)));
  // On one thread the one walk costs least, and where its table holds every label the file can
  // hold, it never reads the file again.
  if (most_threads == 1 && (length < min_bytes_per_thread || waiting <= bound)) {
    out.push_back(one_walk(length, options, false,
                           "one thread, and the table holds every label the file can hold"));
    return out;
  }
  // Every way on the chunks, by its cost: each thread count from the most down, one thread's
  // waves also at their shortest, the cheaper of the two kept. The cheapest leads; the ties go
  // to more threads, then to the longer wave.
  std::vector<reading> ways;
  for (unsigned t = most_threads; t >= 1; --t) {
    ways.push_back(on_chunks(length, options, t,
                             t == 1 ? chunks_in_lone_wave : chunks_a_thread_in_wave * t, waiting));
  }
  reading short_wave = on_chunks(length, options, 1, chunks_in_short_lone_wave, waiting);
  if (short_wave.cost < ways.back().cost) ways.back() = std::move(short_wave);
  const auto cheapest = std::min_element(
      ways.begin(), ways.end(), [](const reading& a, const reading& b) { return a.cost < b.cost; });
  if (cheapest->cost == cannot) {
    out.push_back(one_walk(length, options, false,
                           "no budget holds the lists of a wave: the one walk, memory bounded"));
    return out;
  }
  // On one thread the one walk is the faster (doc/design.md) for as long as its table holds the
  // labels waiting: it goes first, and gives up as soon as the table fills, which a file of
  // labels that never recur does in its first MiB.
  if (most_threads == 1) {
    out.push_back(one_walk(length, options, true,
                           "one thread: the one walk, while its table holds what waits"));
  }
  out.push_back(*cheapest);
  out.back().why = "the cheapest, " + std::to_string(cheapest->cost) + ": " + out.back().why;
  // Then fewer threads, with less memory, down to one: those whose budget holds their lists.
  for (unsigned t = cheapest->threads / 2; t >= 1; t /= 2) {
    const reading& r = ways[most_threads - t];
    if (r.cost != cannot) {
      out.push_back(r);
      out.back().why = "fewer threads, less memory: " + out.back().why;
    }
    if (t == 1) break;
  }
  out.push_back(one_walk(length, options, false, "the last: memory bounded"));
  return out;
}

}  // namespace tagsift::internal
