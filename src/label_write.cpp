// The writing phase: each block of the file read again, the forms of its labelled lines written
// into it as whole words, and the bytes that changed written back. The plan's parts are written
// on their own, by several threads on a large file: the forms of the lines of a part lie in
// bytes that no other part writes.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "chunk_layout.h"
#include "first_failure.h"
#include "label_bytes.h"
#include "label_pass.h"
#include "worker_pool.h"

namespace tagsift {
namespace {

using namespace internal;

// The unit of the write-back: pages of the file that hold no change are not written.
constexpr std::uint64_t write_page = 4096;

// Whether the star form of the last labelled line reaches one byte past the end.
bool grows(const label_plan& plan) {
  return plan.labelled_lines != 0 && plan.last_label_start + label_width == plan.length &&
         plan.starred(plan.labelled_lines - 1);
}

// What writing one part did.
struct part_report {
  io_status status = 0;
  bool changed = false;
  bool read_failed = false;
  std::uint64_t unfit_stars = 0;
  std::uint64_t first_unfit_line = 0;
};

// Writes the forms of the lines that start in the part, reading and writing `block` bytes at a
// time through buf (block + 64 bytes).
void write_part(file_io& file, const label_plan& plan, const plan_part& part, std::size_t block,
                unsigned char* b, bool vector, const first_failure& stop, pass_progress* progress,
                part_report* report) {
  const std::uint64_t n = plan.length;
  // The lines of the part need at most six bytes past its last line start.
  const std::uint64_t limit = std::min<std::uint64_t>(part.end + label_width + 1, n);
  std::uint64_t ordinal = 0;
  std::uint64_t line_number = part.lines_before + 1;
  bool at_line_start = part.begins_line;
  for (std::uint64_t s = part.begin; s < part.end;) {
    if (stop.get() != 0) return;  // another part failed: that failure is the one reported
    const std::uint64_t e = std::min<std::uint64_t>(s + block, limit);
    const std::size_t len = static_cast<std::size_t>(e - s);
    if (io_status st = read_exact(file, s, b, len)) {
      report->status = st;
      report->read_failed = true;
      return;
    }
    // The changed bytes are written back in runs over consecutive pages that each hold one, so
    // that a page without a change (a hole of a sparse file, say) is never written.
    std::size_t lo = 0, hi = 0;  // the open run: from its first to past its last changed byte
    io_status write_status = 0;
    auto flush = [&]() {
      if (lo < hi && write_status == 0) {
        report->changed = true;
        write_status = file.write_at(s + lo, b + lo, hi - lo);
      }
      lo = hi = 0;
    };
    auto changed = [&](std::size_t from, std::size_t to) {
      if (lo < hi && (s + from) / write_page > (s + hi - 1) / write_page + 1) flush();
      if (lo == hi) lo = from;
      hi = to;
    };
    // Writes the form of the line at i; false when its first six bytes straddle the block's end,
    // so that the next block must start with this line.
    auto rewrite = [&](std::size_t i) {
      if (i + label_width + 1 > len && e < n) return false;
      unsigned char* line = b + i;
      if (s + i + label_width > n) return true;
      // The forms are made in a word, byte 0 of the line lowest, and picked without a branch on
      // which form the line gets.
      const std::uint64_t word = load_le(line);
      if (holds_line_feed(word)) return true;
      const bool starred = part.starred.test(ordinal++);
      const std::uint64_t shifted = word << 8 | star;
      std::uint64_t form =
          starred ? (word & ~star_mask) | (shifted & star_mask) : (word & ~key_mask) | blank_key;
      // Rare, so tested in one branch (the byte after a label that ends the file is the
      // buffer's slack, read but not used).
      const bool at_end = s + i + label_width == n;
      if (starred & (at_end | (line[label_width] == line_feed))) {
        if (at_end) {
          // The growing line: its last label byte was written past the end first.
          form = (word & ~key_mask) | (shifted & key_mask);
        } else {
          form = word;  // no room for the star form
          if (report->unfit_stars++ == 0) report->first_unfit_line = line_number;
        }
      }
      if (const std::uint64_t diff = form ^ word; diff != 0) {
        store_le(line, form);
        // Only the bytes that differ (the last line may end with its label).
        const std::size_t first = static_cast<std::size_t>(std::countr_zero(diff)) / 8;
        const std::size_t last = static_cast<std::size_t>(63 - std::countl_zero(diff)) / 8;
        changed(i + first, std::min(i + last + 1, len));
      }
      return true;
    };

    std::uint64_t next = e;
    bool complete = !at_line_start || rewrite(0);
    at_line_start = false;
    auto visit = [&](std::size_t i) {
      if (s + i >= part.end) {  // the lines from here on are the next part's
        next = part.end;
        return false;
      }
      ++line_number;
      if (i == len) {
        at_line_start = true;
      } else if (!rewrite(i)) {
        next = s + i;
        at_line_start = true;
        return false;
      }
      return true;
    };
    if (complete) {
      if (vector) {
        each_line_start<true>(b, len, visit);
      } else {
        each_line_start<false>(b, len, visit);
      }
    }
    flush();
    if (write_status != 0) {
      report->status = write_status;
      return;
    }
    if (progress) progress->done.fetch_add(std::min(next, part.end) - s, std::memory_order_relaxed);
    s = next;
  }
}

}  // namespace

std::uint64_t write_end(const label_plan& plan) {
  if (plan.labelled_lines == 0) return 0;
  const std::uint64_t n = plan.length;
  if (grows(plan)) return n + 1;
  return std::min(plan.last_label_start + label_width + 1, n);
}

io_status write_labels(file_io& file, const label_plan& plan, const pass_options& options,
                       write_report* report) {
  *report = write_report{};
  const std::uint64_t n = plan.length;
  if (plan.labelled_lines == 0) {
    if (options.progress) options.progress->done += n;
    return 0;
  }
  const std::size_t block =
      static_cast<std::size_t>(std::min<std::uint64_t>(io_block(options, plan.threads), n));
  memory_source& memory = options.memory ? *options.memory : system_memory();
  try {
    // The parts to write, and the threads to write them: as many as read the file.
    std::vector<const plan_part*> parts;
    for (const plan_part& part : plan.parts) {
      if (part.labelled_lines != 0) parts.push_back(&part);
    }
    std::vector<part_report> reports(parts.size());
    const unsigned threads =
        static_cast<unsigned>(std::min<std::size_t>(std::max(plan.threads, 1u), parts.size()));
    // Each thread's buffer; the line feed scan reads whole 64-byte steps.
    std::vector<mem_array<unsigned char>> buffers;
    for (unsigned t = 0; t < threads; ++t) {
      buffers.emplace_back(memory, block + 64);
      // Nothing is written yet: a run that fails here leaves the file as it was read.
      if (!buffers.back()) {
        report->read_failed = true;
        return ENOMEM;
      }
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

    first_failure stop;
    auto write_one = [&](std::size_t k, unsigned worker) {
      part_report& r = reports[k];
      write_part(file, plan, *parts[k], block, buffers[worker].get(), options.vector_code, stop,
                 options.progress, &r);
      stop.set(r.status);
    };
    if (threads > 1) {
      worker_pool pool(threads);
      pool.run(parts.size(), write_one);
    } else {
      for (std::size_t k = 0; k < parts.size(); ++k) write_one(k, 0);
    }

    // The first failure in file order is the one reported.
    io_status status = 0;
    for (const part_report& r : reports) {
      report->changed |= r.changed;
      if (r.unfit_stars != 0 && report->unfit_stars == 0) {
        report->first_unfit_line = r.first_unfit_line;
      }
      report->unfit_stars += r.unfit_stars;
      if (status == 0 && r.status != 0) {
        status = r.status;
        report->read_failed = r.read_failed;
      }
    }
    // The writing's share of the work is the file's length; the parts written counted their
    // windows, and the rest (parts without a labelled line, the last few bytes) is done too.
    if (status == 0 && options.progress) {
      std::uint64_t written = 0;
      for (const plan_part* part : parts) written += part->end - part->begin;
      options.progress->done += n - written;
    }
    return status;
  } catch (const std::bad_alloc&) {
    report->read_failed = !report->changed;
    return ENOMEM;
  }
}

}  // namespace tagsift
