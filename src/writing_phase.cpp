// The writing phase: each block of the file read again, the forms of its labelled lines written
// into it as whole words, and the bytes that changed written back; the inside of a hole of a
// sparse file, which holds no line start, is passed over unread. The plan's parts are written
// on their own, by several threads on a large file: the forms of the lines of a part lie in
// bytes that no other part writes. The disk space for changes inside the holes of a sparse file
// is reserved before the first write. The forms go into a sink: the file; the record of the ranges
// that the reservation looks at; or, for a dry run, nowhere, the lines counted by the same code.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "first_failure.h"
#include "form_sink.h"
#include "label_bytes.h"
#include "label_pass.h"
#include "line_form.h"
#include "sizes.h"
#include "worker_pool.h"

namespace tagsift {
namespace {

using namespace internal;

// The unit of the write-back, the file system's block (a hole of a sparse file is made of whole
// ones): runs of changed bytes are joined only across blocks that each hold a change, so that a
// block without one, a hole's above all, is never written. 4096 is the block of the usual
// file systems (ext4, xfs, btrfs; tmpfs's page). Where the block is smaller, a block between
// two changes in neighbouring units may be written with the bytes it holds, which keeps the
// file exact and is reserved first when it lies in a hole; where it is larger, runs are only cut
// more finely. st_blksize is not asked: it is the size the file system prefers for a read or a
// write, not its block (a network file system gives a megabyte), and would say it no better.
constexpr std::uint64_t write_page = 4096;

// Whether the star form of the last labelled line reaches one byte past the end.
bool grows(const label_plan& plan) {
  return plan.labelled_lines != 0 && plan.last_label_start + label_width == plan.length &&
         plan.starred(plan.labelled_lines - 1);
}

// What writing one part did.
struct part_report {
  io_status status = 0;
  bool read_failed = false;
  std::uint64_t unfit_stars = 0;
  std::uint64_t first_unfit_line = 0;
  std::uint64_t starred_lines = 0;
  std::uint64_t blanked_lines = 0;
};

// Makes the forms of the lines that start in the part, reading `block` bytes at a time through
// buf (block + 64 bytes), and puts the changed bytes of each block into sink; the blocks from
// the first that starts past `until` are left out. The file's holes are passed over from where
// no line starts: their bytes are zeros, so the only line that starts in one starts at its first
// byte, and is made with the block that begins there or before. With `counting`, counts the
// lines whose bytes each form changes: a dry run's only, as the count costs the real writing a
// few percent of its time on one thread.
template <bool counting>
void write_part(file_io& file, const label_plan& plan, const plan_part& part,
                const std::vector<byte_range>& holes, std::size_t block, unsigned char* b,
                bool vector, const first_failure& stop, pass_progress* progress, form_sink& sink,
                part_report* report, std::uint64_t until = UINT64_MAX) {
  const std::uint64_t n = plan.length;
  // The lines of the part need at most six bytes past its last line start.
  const std::uint64_t limit = std::min<std::uint64_t>(part.end + label_width + 1, n);
  std::uint64_t ordinal = 0;
  std::uint64_t line_number = part.lines_before + 1;
  bool at_line_start = part.begins_line;
  // Kept here rather than in *report or the part, which a store into the block could alias.
  std::uint64_t starred_lines = 0, blanked_lines = 0, unfit_stars = 0, first_unfit_line = 0;
  const std::uint64_t* const star_words = part.starred.words();
  for (std::uint64_t s = part.begin; s < part.end && s <= until;) {
    if (stop.get() != 0) return;  // another part failed: that failure is the one reported
    if (!at_line_start) {
      // Every line that starts before s is made; none starts from s to the hole's end, nor at
      // it, as the byte before it is a zero.
      if (const std::uint64_t over = std::min(hole_end_at(holes, s), part.end); over != s) {
        if (progress) progress->done(over - s);
        s = over;
        continue;
      }
    }
    // A block ends where a hole begins; one that begins at a line start in a hole (at its first
    // byte) takes that line's first six bytes and the byte after, the least block of the loop
    // below.
    const std::uint64_t e = std::min<std::uint64_t>(
        {s + block, limit, std::max(data_end_at(&holes, s), s + label_width + 1)});
    const std::size_t len = static_cast<std::size_t>(e - s);
    if (io_status st = read_exact(file, s, b, len)) {
      report->status = st;
      report->read_failed = true;
      return;
    }
    // The changed bytes are written back in runs over consecutive pages that each hold one, so
    // that a page without a change (a hole of a sparse file, say) is never written.
    std::size_t lo = 0, hi = 0;  // the open run: from its first to past its last changed byte
    // A change from here on may open a new run: the start of the second page after the one that
    // held the run's last change when it was last looked at, or 0 while no run is open. Most
    // changes fall before it and only extend the run; one past it looks again, about once a page.
    std::size_t look_at = 0;
    io_status write_status = 0;
    auto flush = [&]() __attribute__((always_inline)) {
      if (lo < hi && write_status == 0) write_status = sink.put(s + lo, b + lo, hi - lo);
      lo = hi = 0;
    };
    auto changed = [&](std::size_t from, std::size_t to) __attribute__((always_inline)) {
      if (from >= look_at) [[unlikely]] {
        if (lo < hi && (s + from) / write_page > (s + hi - 1) / write_page + 1) flush();
        if (lo == hi) lo = from;
        look_at = static_cast<std::size_t>(((s + to - 1) / write_page + 2) * write_page - s);
      }
      hi = to;
    };
    // Writes the form of the labelled line at i, whose first eight bytes are `word`.
    auto make = [&](std::size_t i, std::uint64_t word, bool ends_file) {
      const bool starred = (star_words[ordinal >> 6] >> (ordinal & 63)) & 1;
      ++ordinal;
      const line_form made = form_of(word, starred, ends_file);
      if (made.unfit && unfit_stars++ == 0) first_unfit_line = line_number;
      const std::uint64_t diff = made.word ^ word;
      if constexpr (counting) {
        starred_lines += starred & (diff != 0);
        blanked_lines += !starred & (diff != 0);
      }
      if (diff != 0) {
        store_le(b + i, made.word);
        // Only the bytes that differ (the last line may end with its label).
        const std::size_t first = static_cast<std::size_t>(std::countr_zero(diff)) / 8;
        const std::size_t last = static_cast<std::size_t>(63 - std::countl_zero(diff)) / 8;
        changed(i + first, std::min(i + last + 1, len));
      }
    };
    // Before `edge`, no line is the next part's, cut by the block's end or near the file's end.
    const std::uint64_t left = n - s;  // s < n: the block holds a byte
    const std::size_t edge = static_cast<std::size_t>(
        std::min<std::uint64_t>({part.end - s, e < n ? len - label_width : len,
                                 left > label_width ? left - label_width : 0}));

    // The block holds more than six bytes (io_block is at least min_block) or ends the file, so
    // the line at its first window is never cut.
    std::uint64_t next = e;
    auto visit = [&](std::size_t i) __attribute__((always_inline)) {
      if (i >= edge) [[unlikely]] {
        if (s + i >= part.end) {  // the lines from here on are the next part's
          next = part.end;
          return false;
        }
        line_number += i != 0;
        // Its first six bytes straddle the block's end: the next block starts with this line.
        if (i + label_width + 1 > len && e < n) {
          next = s + i;
          return false;
        }
        // The byte after a label that ends the file is the buffer's slack, read but not used.
        if (has_label_field(b + i, s + i, n)) make(i, load_le(b + i), s + i + label_width == n);
        return true;
      }
      line_number += i != 0;  // the first window's line was counted by the block before
      const std::uint64_t word = load_le(b + i);
      if (!holds_line_feed(word)) make(i, word, false);
      return true;
    };
    const bool whole = vector ? each_line_start_of_block<true>(b, len, &at_line_start, visit)
                              : each_line_start_of_block<false>(b, len, &at_line_start, visit);
    if (whole) {
      line_number += at_line_start;  // the next block's first line follows this one's last
    } else {
      at_line_start = true;  // cut at a line start: the next block starts with that line
    }
    flush();
    if (write_status != 0) {
      report->status = write_status;
      return;
    }
    if (progress) progress->done(std::min(next, part.end) - s);
    s = next;
  }
  // The counts of a part that failed are not kept: a failed run reports its failure alone.
  report->unfit_stars = unfit_stars;
  report->first_unfit_line = first_unfit_line;
  report->starred_lines = starred_lines;
  report->blanked_lines = blanked_lines;
}

// Takes the disk space for the changes that will land in holes of a sparse file, so that a full
// disk fails before anything is written rather than part way. A hole holds no line feed, so the
// only changes in it are those of a line that starts at most five bytes before it, or at its
// first byte: the parts that hold such lines are run dry as far as the hole, and what they would
// write inside it is reserved. EOPNOTSUPP (a file system that cannot reserve) is no failure;
// the writing then goes on as it would have.
io_status reserve_changed_holes(file_io& file, const label_plan& plan,
                                const std::vector<const plan_part*>& parts,
                                const std::vector<byte_range>& holes, std::size_t block,
                                unsigned char* buf, bool vector, write_report* report) {
  if (holes.empty()) return 0;
  // How far each part must be run dry: to the last hole that one of its lines may reach.
  std::vector<std::uint64_t> until(parts.size(), 0);
  std::vector<bool> needed(parts.size(), false);
  std::size_t k = 0;
  for (const byte_range& hole : holes) {
    const std::uint64_t first = hole.begin < label_width ? 0 : hole.begin - label_width;
    while (k < parts.size() && parts[k]->end <= first) ++k;
    for (std::size_t j = k; j < parts.size() && parts[j]->begin <= hole.begin; ++j) {
      needed[j] = true;
      until[j] = hole.begin;
    }
  }
  const first_failure never_stop;
  std::vector<byte_range> reserves;
  for (std::size_t j = 0; j < parts.size(); ++j) {
    if (!needed[j]) continue;
    range_recorder recorder;
    part_report r;
    write_part<false>(file, plan, *parts[j], holes, block, buf, vector, never_stop, nullptr,
                      recorder, &r, until[j]);
    if (r.status != 0) {
      report->read_failed = r.read_failed;
      return r.status;
    }
    // What falls inside a hole; the holes are in file order.
    for (const byte_range& w : recorder.ranges) {
      auto h =
          std::upper_bound(holes.begin(), holes.end(), w.begin,
                           [](std::uint64_t at, const byte_range& hole) { return at < hole.end; });
      for (; h != holes.end() && h->begin < w.end; ++h) {
        reserves.push_back({std::max(w.begin, h->begin), std::min(w.end, h->end)});
      }
    }
  }
  for (const byte_range& r : reserves) {
    const io_status st = file.reserve(r.begin, r.end - r.begin);
    if (st == EOPNOTSUPP) return 0;
    if (st != 0) return st;
  }
  return 0;
}

}  // namespace

std::uint64_t write_end(const label_plan& plan) {
  if (plan.labelled_lines == 0) return 0;
  const std::uint64_t n = plan.length;
  if (grows(plan)) return n + 1;
  return std::min(plan.last_label_start + label_width + 1, n);
}

namespace {

// What the writing of a plan takes: the parts that hold a labelled line, the file's holes, the
// block, and a buffer for each thread that writes them, as many as read the file.
struct writing {
  std::vector<const plan_part*> parts;
  std::vector<byte_range> holes;
  std::size_t block = 0;
  std::vector<mem_array<unsigned char>> buffers;
};

// Sets up *w for a plan with labelled lines: ENOMEM when the buffers cannot be had, or the
// failure of the look for the file's holes, both of which leave the file as it was read. May
// throw bad_alloc.
io_status prepare_writing(file_io& file, const label_plan& plan, const pass_options& options,
                          writing* w) {
  w->block = static_cast<std::size_t>(std::min<std::uint64_t>(
      plan.write_block ? plan.write_block : io_block(options, plan.threads), plan.length));
  for (const plan_part& part : plan.parts) {
    if (part.labelled_lines != 0) w->parts.push_back(&part);
  }
  const unsigned threads =
      static_cast<unsigned>(std::min<std::size_t>(std::max(plan.threads, 1u), w->parts.size()));
  memory_source& memory = memory_of(options);
  // The line feed scan reads whole 64-byte steps.
  for (unsigned t = 0; t < threads; ++t) {
    w->buffers.emplace_back(memory, w->block + 64);
    if (!w->buffers.back()) return ENOMEM;
  }
  return file.holes(&w->holes);
}

// Makes the forms of every part of w, on its threads, and puts them into sink; adds what the
// parts did to *report, the lines each form changes only when counting, and returns the first
// failure in file order. May throw bad_alloc before the first form is made.
template <bool counting>
io_status write_parts(file_io& file, const label_plan& plan, const pass_options& options,
                      const writing& w, form_sink& sink, write_report* report) {
  std::vector<part_report> reports(w.parts.size());
  first_failure stop;
  worker_pool pool(static_cast<unsigned>(w.buffers.size()));
  // The parts cut in runs side by side, one a thread, task i the (i / runs)th part of run
  // i % runs: the threads take their tasks in turn, so that they write far apart in the file,
  // each in its own stretch of the page cache.
  const std::size_t runs = pool.size(), parts = w.parts.size();
  pool.run(runs * ((parts + runs - 1) / runs), [&](std::size_t i, unsigned worker) {
    const std::size_t run = i % runs, k = parts * run / runs + i / runs;
    if (k >= parts * (run + 1) / runs) return;  // past a shorter run
    part_report& r = reports[k];
    write_part<counting>(file, plan, *w.parts[k], w.holes, w.block, w.buffers[worker].get(),
                         options.vector_code, stop, options.progress, sink, &r);
    stop.set(r.status);
  });

  io_status status = 0;
  for (const part_report& r : reports) {
    if (r.unfit_stars != 0 && report->unfit_stars == 0) {
      report->first_unfit_line = r.first_unfit_line;
    }
    report->unfit_stars += r.unfit_stars;
    report->starred_lines += r.starred_lines;
    report->blanked_lines += r.blanked_lines;
    if (status == 0 && r.status != 0) {
      status = r.status;
      report->read_failed = r.read_failed;
    }
  }
  // The writing's share of the work is the file's length; the parts written counted their
  // windows, and the rest (parts without a labelled line, the last few bytes) is done too.
  if (status == 0 && options.progress) {
    std::uint64_t written = 0;
    for (const plan_part* part : w.parts) written += part->end - part->begin;
    options.progress->done(plan.length - written);
  }
  return status;
}

// The lines of the file: its first byte and every byte after a line feed start one. The parts
// count the line feeds before the end of the windows; the few bytes after it are read here.
io_status count_lines(file_io& file, const label_plan& plan, std::uint64_t* lines) {
  const std::uint64_t n = plan.length;
  *lines = 0;
  if (n == 0) return 0;
  std::uint64_t line_feeds = 0;
  if (!plan.parts.empty())
    line_feeds = plan.parts.back().lines_before + plan.parts.back().line_feeds;
  const std::uint64_t tail = window_end(n);
  unsigned char bytes[label_width];
  const std::size_t len = static_cast<std::size_t>(n - tail);
  if (io_status st = read_exact(file, tail, bytes, len)) return st;
  // A line feed that ends the file starts no line.
  for (std::size_t i = 0; i + 1 < len; ++i) line_feeds += bytes[i] == line_feed;
  *lines = line_feeds + 1;
  return 0;
}

}  // namespace

io_status write_labels(file_io& file, const label_plan& plan, const pass_options& options,
                       write_report* report) {
  *report = write_report{};
  const std::uint64_t n = plan.length;
  if (plan.labelled_lines == 0) {
    if (options.progress) options.progress->done(n);
    return 0;
  }
  file_writer writer(file);
  try {
    writing w;
    // Nothing is written yet: a run that fails here leaves the file as it was read.
    if (io_status st = prepare_writing(file, plan, options, &w)) {
      report->read_failed = true;
      return st;
    }
    if (io_status st = reserve_changed_holes(file, plan, w.parts, w.holes, w.block,
                                             w.buffers[0].get(), options.vector_code, report)) {
      return st;
    }

    // The star form of a label made of the file's last five bytes reaches one byte past the
    // end. Extending the file by that byte first means a full disk or a size limit fails before
    // any byte of the file has changed.
    if (grows(plan)) {
      unsigned char last;
      if (io_status st = read_exact(file, n - 1, &last, 1)) {
        report->read_failed = true;
        return st;
      }
      if (io_status st = file.write_at(n, &last, 1)) return st;
      report->changed = true;
    }

    const io_status status = write_parts<false>(file, plan, options, w, writer, report);
    report->changed |= writer.wrote();
    return status;
  } catch (const std::bad_alloc&) {
    report->changed |= writer.wrote();
    report->read_failed = !report->changed;
    return ENOMEM;
  }
}

io_status count_forms(file_io& file, const label_plan& plan, const pass_options& options,
                      write_report* report, std::uint64_t* lines) {
  *report = write_report{};
  if (io_status st = count_lines(file, plan, lines)) {
    report->read_failed = true;
    return st;
  }
  if (plan.labelled_lines == 0) {
    if (options.progress) options.progress->done(plan.length);
    return 0;
  }
  no_writes nowhere;
  try {
    writing w;
    if (io_status st = prepare_writing(file, plan, options, &w)) {
      report->read_failed = true;
      return st;
    }
    const io_status status = write_parts<true>(file, plan, options, w, nowhere, report);
    // Whatever failed was a read, as nothing is written.
    report->read_failed = status != 0;
    return status;
  } catch (const std::bad_alloc&) {
    report->read_failed = true;
    return ENOMEM;
  }
}

}  // namespace tagsift
