// The writing phase: each block of the file read again, the forms of its labelled lines written
// into it as whole words, and the part that changed written back.
#include <algorithm>
#include <bit>
#include <cerrno>

#include "label_bytes.h"
#include "label_pass.h"

namespace tagsift {
namespace {

using namespace internal;

// Whether the star form of the last labelled line reaches one byte past the end.
bool grows(const label_plan& plan) {
  return plan.last_label_start + label_width == plan.length &&
         plan.starred.test(plan.labelled_lines - 1);
}

// The unit of the write-back: pages of the file that hold no change are not written.
constexpr std::uint64_t write_page = 4096;

io_status failed_read(write_report* report, io_status status) {
  report->read_failed = true;
  return status;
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
  if (plan.labelled_lines == 0) return 0;
  const std::size_t block = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::clamp(options.block_size, min_block, max_block), n));
  memory_source& memory = options.memory ? *options.memory : system_memory();
  // The line feed scan reads whole 64-byte steps.
  mem_array<unsigned char> buf(memory, block + 64);
  // Nothing is written yet: a run that fails here leaves the file as it was read.
  if (!buf) return failed_read(report, ENOMEM);

  // The star form of a label made of the file's last five bytes reaches one byte past the end.
  // Extending the file by that byte first means a full disk or a size limit fails before any
  // byte of the file has changed.
  if (grows(plan)) {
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
      const bool starred = plan.starred.test(ordinal++);
      const std::uint64_t shifted = word << 8 | star;
      std::uint64_t form =
          starred ? (word & ~star_mask) | (shifted & star_mask) : (word & ~key_mask) | blank_key;
      // Rare, so tested in one branch (the byte after a label that ends the file is the
      // buffer's slack, read but not used).
      const bool at_end = s + i + label_width == n;
      if (starred & (at_end | (line[label_width] == line_feed))) {
        if (at_end) {
          // The growing line: its last label byte was written past the end above.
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
    const bool complete = !at_line_start || rewrite(0);
    at_line_start = false;
    auto visit = [&](std::size_t i) {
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
      if (options.vector_code) {
        each_line_start<true>(b, len, visit);
      } else {
        each_line_start<false>(b, len, visit);
      }
    }
    flush();
    if (write_status != 0) return write_status;
    s = next;
  }
  return 0;
}

}  // namespace tagsift
