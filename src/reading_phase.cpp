// The reading phase: the readings of readings.h taken in turn, each the one walk over the
// whole file or the threaded stage, and the plan's file-wide counts made from its parts.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "label_pass.h"
#include "readings.h"
#include "sizes.h"
#include "threaded_stage.h"
#include "walker.h"

namespace tagsift {

namespace internal {

namespace {

void finish_plan(label_plan* plan) {
  std::uint64_t ordinal = 0, line_feeds = 0;
  for (plan_part& part : plan->parts) {
    part.first_ordinal = ordinal;
    part.lines_before = line_feeds;
    ordinal += part.labelled_lines;
    line_feeds += part.line_feeds;
    if (part.labelled_lines != 0) plan->last_label_start = part.last_label_start;
  }
  plan->labelled_lines = ordinal;
}

// The one walk over the whole file, whose holes are given, with the walk options of its reading.
// With their full_ends_walk, a table that fills (or a first block that says it would) ends it and
// sets *full, the plan then undecided.
io_status plan_in_one_walk(file_io& file, const pass_options& options,
                           const std::vector<byte_range>& holes, const walk_options& reading_walk,
                           label_plan* plan, bool* full) {
  memory_source& memory = memory_of(options);
  plan->parts.resize(1);
  plan_part& part = plan->parts[0];
  part.end = window_end(plan->length);
  walk_options walk = reading_walk;
  walk.holes = &holes;
  label_walker walker(memory, walk);
  if (!walker.init(plan->length, part.end)) return ENOMEM;
  if (options.progress) options.progress->plan_reading(part.end);
  walk_end end = walk_end::decided;
  io_status st = walker.walk(file, &part, nullptr, &end);
  plan->passes = walker.walks();
  *full = end != walk_end::decided;
  return st;
}

// Passes every call to the file and notes whether one failed, so that a failure of the file is
// never taken for want of memory.
class failure_watch : public file_io {
 public:
  explicit failure_watch(file_io& file) : file_(file) {}
  io_status size(std::uint64_t* length) override { return note(file_.size(length)); }
  io_status stamp(file_stamp* now) override { return note(file_.stamp(now)); }
  io_status read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) override {
    return note(file_.read_at(offset, buf, len, got));
  }
  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override {
    return note(file_.write_at(offset, buf, len));
  }
  io_status holes(std::vector<byte_range>* found) override { return note(file_.holes(found)); }
  io_status reserve(std::uint64_t offset, std::uint64_t len) override {
    return note(file_.reserve(offset, len));
  }
  io_status close() override { return note(file_.close()); }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  io_status note(io_status st) {
    if (st != 0) failed_.store(true, std::memory_order_relaxed);
    return st;
  }
  file_io& file_;
  std::atomic<bool> failed_{false};
};

}  // namespace
}  // namespace internal

io_status plan_labels(file_io& file, const pass_options& options, label_plan* plan) {
  *plan = label_plan{};
  try {
    if (io_status st = file.size(&plan->length)) return st;
    // Looked for once in this phase (a run that holds a sparse file's data looked before it, and
    // the writing looks again): the walks pass over the inside of each hole unread. A failure
    // leaves the file as it was, as any failure of the reading does.
    std::vector<byte_range> holes;
    if (io_status st = file.holes(&holes)) return st;
    if (options.progress) options.progress->count_writing(plan->length);
    const std::uint64_t length = plan->length;
    internal::failure_watch watched(file);
    // A cgroup's limit ends the process that passes it rather than failing an allocation: what
    // the reading takes for certain is kept within what the limit leaves, and what it cannot
    // have fails here, as under an address space limit, for fewer threads or an ENOMEM.
    bounded_memory memory(memory_of(options), options.machine.memory_left);
    pass_options bounded = options;
    bounded.memory = &memory;
    // Whether the one walk stopped with a full table, the plan then undecided.
    bool full = false;
    // An attempt that fails leaves nothing behind but the work it did: what it counted and did
    // not do leaves the total, so that a run whose later attempt succeeds ends at the whole.
    auto attempt = [&](auto&& plan_it) {
      *plan = label_plan{};
      plan->length = length;
      if (options.progress) options.progress->start_reading();
      io_status st = 0;
      try {
        st = plan_it();
      } catch (const std::bad_alloc&) {
        st = ENOMEM;
      }
      if ((st != 0 || full) && options.progress) options.progress->abandon_reading();
      return st;
    };
    // The readings in turn: a later one only when the one before could not have its memory, or
    // gave up on a full table. A failure of the file ends the reading, and so does every other.
    const std::vector<internal::reading> readings = internal::readings_for(length, options, &holes);
    io_status st = ENOMEM;
    for (const internal::reading& reading : readings) {
      full = false;
      st = attempt([&] {
        return reading.way == internal::reading_way::chunks
                   ? internal::plan_threaded(watched, bounded, holes, reading, plan)
                   : internal::plan_in_one_walk(watched, bounded, holes, reading.walk, plan, &full);
      });
      if (st == 0 && !full) {
        plan->write_block = reading.write_block;
        break;
      }
      if (st != 0 && (st != ENOMEM || watched.failed())) break;
    }
    if (st != 0) return st;
    internal::finish_plan(plan);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace tagsift
