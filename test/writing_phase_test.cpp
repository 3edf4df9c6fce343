// Tests of the writing phase's write-back: only pages that hold a changed byte are written, so
// the holes of a sparse file stay holes and a full file system does not stop the rewrite; the
// changes that land in holes have their disk space reserved before the first write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "label_pass.h"
#include "reference_model.h"
#include "run_pass.h"
#include "test_doubles.h"
#include "test_files.h"

namespace tagsift {
namespace {

using namespace std::string_literals;
using testing::failing_then_slow_file;
using testing::memory_file;
using testing::recording_file;
using testing::sparse_memory_file;

constexpr std::uint64_t page = 4096;

// A listing with changes in page 0 and in page gap + 1 and none between: the pages between are a
// run of zero bytes, whose line is starred by its first byte alone (the zeros after it stay as
// they are).
std::string changes_around_a_gap(std::uint64_t gap_pages) {
  std::string input = "ABCDE x\n" + std::string((gap_pages + 2) * page, '\0');
  input.replace((gap_pages + 1) * page + 100, 9, "\nQRSTU y\n");
  return input;
}

TEST(writing_phase, writes_only_pages_that_change) {
  for (std::uint64_t gap : {1, 3}) {
    const std::string input = changes_around_a_gap(gap);
    const std::string want = testing::reference_pass(input).text;
    recording_file file(input);
    write_report report;
    ASSERT_EQ(label_pass(file, {}, &report), 0) << gap << " pages between";
    EXPECT_EQ(file.data, want) << gap << " pages between";
    ASSERT_EQ(file.spans.size(), 2u) << gap << " pages between";
    for (const auto& [from, to] : file.spans) {
      EXPECT_TRUE(to <= page || from >= (gap + 1) * page)
          << gap << " pages between: wrote " << from << "-" << to;
    }
  }
}

// The runs a writing of `before` as `after` in one block takes: the changed bytes, a run joining
// those that lie in the same page as the run's last change or the page after it.
std::vector<testing::recorded_span> runs_of_changes(const std::string& before,
                                                    const std::string& after) {
  std::vector<testing::recorded_span> runs;
  for (std::uint64_t at = 0; at < before.size(); ++at) {
    if (before[at] == after[at]) continue;
    if (runs.empty() || at / page > (runs.back().second - 1) / page + 1) runs.push_back({at, at});
    runs.back().second = at + 1;
  }
  return runs;
}

// Pages of lines that each change (`x`) and of lines that change nothing (`.`), the whole file
// one block: each run of pages that hold a change, the pages between them each holding one, is
// written as one span from its first changed byte to past its last, and no page without a change
// is written. Runs that go on for many pages before a gap, and gaps of one page and of several.
TEST(writing_phase, changes_are_written_in_runs_of_pages) {
  const char* const rows[] = {"x",         "xxxx",      "x.x",    "xx.xx",       "x..x",
                              "xxxxxxx.x", "x.xxxx.x.", ".x.x.x", "xxxxxxx..xxx"};
  for (const char* pages : rows) {
    std::string input, want;
    for (const char* p = pages; *p; ++p) {
      for (std::uint64_t k = 0; k < page / 8; ++k) {
        // Eight-byte lines whose labels never recur, each blanked; or eight empty lines.
        char line[9] = "\n\n\n\n\n\n\n\n";
        if (*p == 'x') std::snprintf(line, sizeof line, "L%04u x\n", unsigned(input.size() / 8));
        input.append(line, 8);
        want.append(*p == 'x' ? "      x\n" : line, 8);
      }
    }
    recording_file file(input);
    write_report report;
    pass_options options;
    options.block_size = input.size();
    ASSERT_EQ(label_pass(file, options, &report), 0) << pages;
    EXPECT_EQ(file.data, want) << pages;
    EXPECT_EQ(file.spans, runs_of_changes(input, want)) << pages;
  }
}

// The lines near a block's end, a part's end and the file's end are made apart from the others,
// which are made with no test of those edges: each row written in blocks of 64 to 76 bytes, so
// that every line meets a block's end at each of its first bytes, on one walk and on three
// threads whose parts end inside lines, is written as the reference writes it.
TEST(writing_phase, lines_at_the_edges_of_blocks_parts_and_the_file) {
  std::string lines, every_length;
  for (int i = 0; i < 40; ++i) {
    lines.append("L").append(std::to_string(100 + i % 7)).append(i % 3 ? "  op\n" : "\n");
  }
  for (std::size_t len = 1; len <= 12; ++len) every_length.append("ABCDEFGHIJK", len - 1) += '\n';
  auto then = [](std::string text, const char* more) { return text.append(more); };
  const struct {
    const char* name;
    std::string input;
  } rows[] = {
      {"lines of every length from 1 to 12, twice", then(every_length, every_length.c_str())},
      {"carriage returns before the line feeds",
       then("ABCDE\r\nABCDE go\r\nXYZQW\r\n\r\nXYZQW\r\n", lines.c_str())},
      {"no room for the star, line after line", then(lines, "QQQQQ\nQQQQQ\nQQQQQ\nQQQQQ\n")},
      {"the last label is the file's last five bytes", then(lines, "L103 ")},
      {"the last label grows the file", then(lines, "\xFF\xFF\xFF\xFF\xFF")},
      {"the last line is six bytes", then(lines, "L104 x")},
      {"the last line is four bytes", then(lines, "L1 x")},
      {"the last line ends with its line feed", then(lines, "L105 y\n")},
  };
  pass_options threaded;
  threaded.threads = 3;
  threaded.chunk_size = 61;
  for (const auto& row : rows) {
    const testing::reference_result want = testing::reference_pass(row.input);
    for (std::size_t block = 64; block <= 76; ++block) {
      for (pass_options options : {pass_options{}, threaded}) {
        options.block_size = block;
        const std::string where = std::string(row.name) + ", blocks of " + std::to_string(block) +
                                  (options.threads ? ", three threads" : ", one walk");
        memory_file file(row.input);
        write_report report;
        ASSERT_EQ(label_pass(file, options, &report), 0) << where;
        EXPECT_EQ(testing::first_difference(file.data, want.text), "") << where;
        EXPECT_EQ(report.unfit_stars, want.unfit_stars) << where;
        EXPECT_EQ(report.first_unfit_line, want.first_unfit_line) << where;
      }
    }
  }
}

// Two runs of one block, the first failing: the later run's success does not hide the failure.
TEST(writing_phase, a_failed_run_is_not_hidden_by_a_later_one) {
  testing::memory_file inner(changes_around_a_gap(3));
  testing::faults plan;
  plan.fail_write = 1;
  testing::faulty_file file(inner, plan);
  write_report report;
  EXPECT_EQ(label_pass(file, {}, &report), EIO);
}

// Once a write has failed, each writer stops at its next block: it may finish the write it had
// begun, and begins no other.
TEST(writing_phase, writers_stop_once_a_write_has_failed) {
  std::string input;
  for (int i = 0; input.size() < 32768; ++i) {
    input.append("L").append(std::to_string(1000 + i % 300)).append("  op  X\n");
  }
  pass_options options;
  options.threads = 2;
  options.chunk_size = 4096;  // parts of eight blocks each
  options.block_size = 512;   // a write a block
  failing_then_slow_file file(input);
  label_plan plan;
  ASSERT_EQ(plan_labels(file, options, &plan), 0);
  ASSERT_EQ(plan.threads, 2u);
  ASSERT_GT(plan.parts.size(), 4u);
  write_report report;
  EXPECT_EQ(write_labels(file, plan, options, &report), EIO);
  EXPECT_LE(file.after_failure.load(), 2) << "of " << file.writes.load() << " writes";
}

TEST(writing_phase, typical_listing_takes_one_write_per_block) {
  std::string input;
  for (int i = 0; i < 1000; ++i) {
    input.append("L").append(std::to_string(1000 + i % 300)).append("  op  X\n");
  }
  recording_file file(input);
  write_report report;
  pass_options options;
  options.block_size = 4096;
  ASSERT_EQ(label_pass(file, options, &report), 0);
  EXPECT_EQ(file.data, testing::reference_pass(input).text);
  EXPECT_LE(file.spans.size(), input.size() / options.block_size + 2);
}

// Takes every page left on the file system of the folder mnt, with a file of its own.
void fill_every_page(const std::string& mnt) {
  const int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(page, 'f');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (write(fd, "f", 1) > 0) {
  }
  close(fd);
}

// On a file system with no free page, a sparse file whose changes lie far apart in pages it holds
// already is rewritten, and takes no more pages. Run in the child that holds the tmpfs at mnt.
void sparse_file_on_a_full_tmpfs(const std::string& mnt) {
  const std::string path = mnt + "/sparse";
  constexpr std::uint64_t length = std::uint64_t{200} << 20;
  const std::string head = "ABCDE x\n", tail = "\nQRSTU y\n";
  const std::uint64_t tail_at = 600 << 10;  // in the same block of the write-back as the head
  {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(tail_at)),
              static_cast<ssize_t>(tail.size()));
    close(fd);
  }
  fill_every_page(mnt);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  EXPECT_EQ(testing::pass_on_disk(path), 0);

  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_LE(after.st_blocks, before.st_blocks) << "holes were filled";
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string got(head.size(), '?');
  ASSERT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, "      x\n");
  got.assign(tail.size(), '?');
  ASSERT_EQ(pread(fd, got.data(), got.size(), static_cast<off_t>(tail_at)),
            static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, "\n      y\n");
  close(fd);
}

// A sparse listing of eight pages, with the holes it has: a line starts at the first byte of
// the first hole (a label of zero bytes, starred: one byte changes) and two bytes before the
// second (its label "AB" blanked: three bytes of the hole change); the third begins inside a
// line, where nothing changes.
struct sparse_listing {
  std::string data = std::string(8 * page, '\0');
  std::vector<byte_range> holes = {{page, 3 * page}, {4 * page, 5 * page}, {6 * page, 7 * page}};
  sparse_listing() {
    auto put = [this](std::uint64_t at, const std::string& text) {
      data.replace(at, text.size(), text);
    };
    put(0, "ABCDE x\n" + std::string(page - 9, 'y') + "\n");
    put(3 * page, "\nQRSTU y\n" + std::string(page - 12, 'z') + "\nAB");
    put(5 * page, "\n" + std::string(page - 1, 'w'));
    put(7 * page, "\nKLMNO k\n" + std::string(page - 10, 'v') + "\n");
  }
};

// Before the first write, the disk space is taken for what will be written inside holes: the
// pages there that hold a change, and no others, so a hole that no change reaches stays a hole.
TEST(writing_phase, reserves_the_pages_of_holes_that_change) {
  const sparse_listing listing;
  sparse_memory_file file(listing.data, listing.holes);
  write_report report;
  ASSERT_EQ(label_pass(file, {}, &report), 0);
  EXPECT_EQ(file.data, testing::reference_pass(listing.data).text);
  std::set<std::uint64_t> reserved_pages;
  for (const auto& [from, to] : file.reserved) {
    for (std::uint64_t p = from / page; p * page < to; ++p) reserved_pages.insert(p);
  }
  EXPECT_EQ(reserved_pages, (std::set<std::uint64_t>{1, 4}));
  for (const auto& [from, to] : file.spans) {
    EXPECT_TRUE(to <= 6 * page || from >= 7 * page) << "wrote " << from << "-" << to;
  }
}

// A reserve that fails ends the run before anything is written; one that the file system
// cannot make (EOPNOTSUPP) is no failure.
TEST(writing_phase, every_failing_reserve_leaves_the_file_unchanged) {
  const sparse_listing listing;
  const std::string want = testing::reference_pass(listing.data).text;
  for (io_status error : {ENOSPC, EIO, EOPNOTSUPP}) {
    for (std::uint64_t k = 1;; ++k) {
      const std::string where = std::string(describe(error)) + " from reserve " + std::to_string(k);
      sparse_memory_file inner(listing.data, listing.holes);
      testing::faults plan;
      plan.fail_reserve = k;
      plan.error = error;
      testing::faulty_file file(inner, plan);
      write_report report;
      const io_status status = label_pass(file, {}, &report);
      if (plan.reserves < k) {
        EXPECT_EQ(status, 0) << where;
        EXPECT_GT(k, 2u) << "too few reserves to be a test";
        break;
      }
      if (error == EOPNOTSUPP) {
        EXPECT_EQ(status, 0) << where;
        EXPECT_EQ(inner.data, want) << where;
        continue;
      }
      EXPECT_EQ(status, error) << where;
      EXPECT_FALSE(report.changed) << where;
      EXPECT_EQ(plan.writes, 0u) << where;
      EXPECT_EQ(inner.data, listing.data) << where;
    }
  }
}

// Runs check(mnt) in a child that holds a tmpfs of 256 KiB at mnt, in a mount namespace of its
// own, so that the mount goes with the child however the test ends.
void in_small_tmpfs(void (*check)(const std::string& mnt)) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  testing::temp_dir dir;
  const std::string mnt = dir.file("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  const int outcome = testing::in_private_tmpfs(mnt, 256 << 10, [&] {
    check(mnt);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (outcome == testing::no_tmpfs) GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
  EXPECT_EQ(outcome, 0) << "a check failed in the child that held the tmpfs (above)";
}

TEST(writing_phase, sparse_file_on_a_full_file_system) {
  in_small_tmpfs(sparse_file_on_a_full_tmpfs);
}

// On a full file system, a sparse file with a change that lands in a hole: the space for it
// cannot be reserved, so the run fails with the file as it was. Run in the child that holds the
// tmpfs at mnt.
void change_in_a_hole_on_a_full_tmpfs(const std::string& mnt) {
  const std::string path = mnt + "/sparse";
  // The line after the first page starts in the hole: its label of zero bytes is starred.
  const std::string head = "ABCDE x\n" + std::string(page - 9, 'y') + "\n";
  {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{200} << 20), 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    close(fd);
  }
  fill_every_page(mnt);
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_NE(testing::pass_on_disk(path), 0) << "the run did not fail";
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_blocks, before.st_blocks);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string got(head.size() + 1, '?');
  EXPECT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
  close(fd);
  EXPECT_TRUE(got == head + '\0') << "the file was changed";
}

TEST(writing_phase, change_in_a_hole_on_a_full_file_system) {
  in_small_tmpfs(change_in_a_hole_on_a_full_tmpfs);
}

// The edges of the parts about a hole. The changes that land in a hole are those of a line that
// starts at most five bytes before it, or at its first byte; the part that holds such a line
// must be run dry however close to the hole its edge lies. A row puts a line start at `line_at`
// and a part edge at `edge` (both from the hole's first byte).
struct hole_edge_row {
  const char* name;
  int line_at;
  int edge;
  bool changes_hole;  // whether the line's form reaches into the hole
};

// A listing of four pages whose second page is a hole, with a line that starts at `line_at`
// from the hole: the label "ABCDE" there (as much of it as comes before the hole) recurs after
// the hole, so a line five bytes before it is starred and writes its label's last byte at the
// hole's first byte; a line at the hole's first byte has a label of zero bytes, starred.
std::string listing_about_a_hole(int line_at) {
  std::string data(4 * page, '\0');
  const std::string head = "ABCDE x\n" + std::string(page, 'y');
  data.replace(0, page, head, 0, page);
  const std::uint64_t line = page + line_at;
  data[line - 1] = '\n';
  const std::string label = "ABCDEx";
  data.replace(line, page - line, label, 0, page - line);
  const std::string tail = "\nABCDE z\n" + std::string(2 * page - 11, 'w') + "\n";
  data.replace(2 * page, tail.size(), tail);
  return data;
}

// Every byte written inside a hole lies in a range reserved before, and on a full file system
// (every reserve fails with ENOSPC) the run fails with the file as it was, on one thread or two.
TEST(writing_phase, reserves_for_lines_at_the_edges_of_parts) {
  const std::vector<hole_edge_row> rows = {
      {"last line of a part 5 bytes before the hole", -5, -4, true},
      {"last line of a part 4 bytes before the hole", -4, -3, true},
      {"last line of a part 6 bytes before the hole", -6, -5, false},
      {"part beginning at the hole's first byte", 0, 0, true},
      {"part beginning a byte before the hole", 0, -1, true},
      {"part beginning a byte into the hole", 0, 1, true},
  };
  const std::vector<byte_range> holes = {{page, 2 * page}};
  for (const hole_edge_row& row : rows) {
    const std::string input = listing_about_a_hole(row.line_at);
    const std::string want = testing::reference_pass(input).text;
    ASSERT_EQ(want.compare(page, page, input, page, page) != 0, row.changes_hole) << row.name;
    for (unsigned threads : {1u, 2u}) {
      const std::string where = std::string(row.name) + ", " + std::to_string(threads) + " threads";
      pass_options options;
      options.threads = threads;
      options.chunk_size = page + row.edge;
      auto plan_of = [&](file_io& file, label_plan* plan) {
        ASSERT_EQ(plan_labels(file, options, plan), 0) << where;
        ASSERT_EQ(plan->threads, threads) << where;
        ASSERT_TRUE(std::any_of(plan->parts.begin(), plan->parts.end(),
                                [&](const plan_part& p) { return p.begin == page + row.edge; }))
            << where << ": no part begins at the edge";
      };

      // The reserves cover the writes inside the hole.
      sparse_memory_file recorded(input, holes);
      label_plan plan;
      plan_of(recorded, &plan);
      if (HasFatalFailure()) return;
      write_report report;
      ASSERT_EQ(write_labels(recorded, plan, options, &report), 0) << where;
      EXPECT_EQ(recorded.data, want) << where;
      for (const auto& [from, to] : recorded.spans) {
        for (std::uint64_t at = std::max(from, page); at < std::min(to, 2 * page); ++at) {
          const bool covered =
              std::any_of(recorded.reserved.begin(), recorded.reserved.end(),
                          [at](const auto& r) { return r.first <= at && at < r.second; });
          EXPECT_TRUE(covered) << where << ": byte " << at << " of the hole written, not reserved";
          if (!covered) break;
        }
      }

      // On a full file system.
      sparse_memory_file inner(input, holes);
      plan = label_plan{};
      plan_of(inner, &plan);
      if (HasFatalFailure()) return;
      testing::faults full;
      full.fail_reserve = 1;
      full.error = ENOSPC;
      testing::faulty_file file(inner, full);
      report = write_report{};
      const io_status status = write_labels(file, plan, options, &report);
      if (row.changes_hole) {
        EXPECT_EQ(status, ENOSPC) << where;
        EXPECT_FALSE(report.changed) << where;
        EXPECT_FALSE(report.read_failed) << where;
        EXPECT_EQ(full.writes, 0u) << where;
        EXPECT_TRUE(inner.data == input) << where << ": the file was changed";
      } else {
        EXPECT_EQ(status, 0) << where;
        EXPECT_EQ(inner.data, want) << where;
      }
    }
  }
}

// The reserving reads the file (to see what would be written) and asks for its holes: a failure
// of either is a failure to read, before anything is written.
TEST(writing_phase, a_failed_read_while_reserving_is_a_read_failure) {
  const sparse_listing listing;
  struct {
    const char* name;
    std::uint64_t fail_read;  // of the writing phase, counted from 1
    io_status holes_error;
  } rows[] = {
      {"the first read of the dry run", 1, 0},
      {"the look for holes", 0, EIO},
  };
  for (const auto& row : rows) {
    sparse_memory_file inner(listing.data, listing.holes);
    label_plan plan;
    ASSERT_EQ(plan_labels(inner, {}, &plan), 0) << row.name;
    inner.holes_error = row.holes_error;
    testing::faults faults;
    faults.fail_read = row.fail_read;
    testing::faulty_file file(inner, faults);
    write_report report;
    EXPECT_EQ(write_labels(file, plan, {}, &report), EIO) << row.name;
    EXPECT_TRUE(report.read_failed) << row.name;
    EXPECT_FALSE(report.changed) << row.name;
    EXPECT_EQ(faults.reserves, 0u) << row.name << ": failed after the dry run";
    EXPECT_EQ(faults.writes, 0u) << row.name;
    EXPECT_TRUE(inner.data == listing.data) << row.name << ": the file was changed";
  }
}

// What the reference conversion did to each line of input: the lines whose bytes it changed,
// by the form it gave them, and every line.
struct line_forms {
  std::uint64_t starred = 0, blanked = 0, lines = 0;
};
line_forms forms_of(const std::string& input) {
  const std::string after = testing::reference_pass(input).text;
  line_forms f;
  for (std::size_t start = 0; start < input.size();) {
    const std::size_t feed = input.find('\n', start);
    const std::size_t next = feed == std::string::npos ? input.size() : feed + 1;
    // A line's form lies in its first six bytes, and only in its own.
    const std::size_t len = std::min<std::size_t>(next - start, label_width + 1);
    if (input.compare(start, len, after, start, len) != 0) {
      ++(after[start] == '*' ? f.starred : f.blanked);
    }
    ++f.lines;
    start = next;
  }
  return f;
}

// The dry run counts, through the writing's own code, the lines the conversion stars and blanks
// and every line of the file, on one walk or several threads, and writes nothing; the real
// writing finds the same first unfit line.
TEST(writing_phase, the_dry_run_counts_the_forms_and_writes_nothing) {
  std::string many;
  for (int i = 0; i < 80; ++i) {
    many += i % 4 ? "      op  L" : "L";
    many += std::to_string(100 + i % 23);
    many += i % 5 ? "  op\n" : "\n";
  }
  const struct {
    const char* name;
    std::string input;
  } rows[] = {
      {"empty", ""},
      {"one byte", "a"},
      {"short lines only", "ab\n\ncd\n"},
      {"four bytes, no line feed", "abcd"},
      {"the worked example", testing::worked_before},
      {"no room for the star", "ABCDE\nABCDE\nxy\nQQQQQ\nQQQQQ z\n"},
      {"a star form equal to the line", "******\n******\n"},
      {"a blank form over five spaces", "      x\n     \n"},
      {"the last label grows the file", "\xFF\xFF\xFF\xFF\xFF  go\n\xFF\xFF\xFF\xFF\xFF"},
      {"a line feed in each of the last bytes", "ABCDE x\n\n\n\n"},
      {"many lines, no final line feed", many + "L101"},
  };
  pass_options threaded;
  threaded.block_size = 64;
  threaded.max_pending = 4;
  threaded.threads = 3;
  threaded.chunk_size = 97;
  const std::pair<const char*, pass_options> option_sets[] = {{"one walk", {64, 4}},
                                                              {"three threads", threaded}};
  for (const auto& row : rows) {
    const line_forms want = forms_of(row.input);
    for (const auto& [set, options] : option_sets) {
      const std::string where = std::string(row.name) + ", " + set;
      recording_file file(row.input);
      label_plan plan;
      ASSERT_EQ(plan_labels(file, options, &plan), 0) << where;
      write_report dry;
      std::uint64_t lines = 0;
      ASSERT_EQ(count_forms(file, plan, options, &dry, &lines), 0) << where;
      EXPECT_EQ(dry.starred_lines, want.starred) << where;
      EXPECT_EQ(dry.blanked_lines, want.blanked) << where;
      EXPECT_EQ(lines, want.lines) << where;
      EXPECT_EQ(dry.unfit_stars, testing::reference_pass(row.input).unfit_stars) << where;
      EXPECT_FALSE(dry.changed) << where;
      EXPECT_TRUE(file.spans.empty()) << where << ": written";
      EXPECT_EQ(file.data, row.input) << where;

      write_report real;
      ASSERT_EQ(write_labels(file, plan, options, &real), 0) << where;
      EXPECT_EQ(real.first_unfit_line, dry.first_unfit_line) << where;
    }
  }
}

// The writing reads a hole only where a line may start: a block ends where the hole begins, and
// one at its first byte takes the line there alone, never the hole's inside. A hole of 64 pages
// between labelled lines, with a line that starts at the hole's first byte or none, written on
// one thread and on two whose parts meet inside the hole, takes at most that line's six bytes
// and the byte after it, read by the dry run that looks for the changes to reserve and by the
// writing.
TEST(writing_phase, reads_no_more_of_a_hole_than_its_edges) {
  constexpr std::uint64_t hole_pages = 64;
  const struct {
    const char* name;
    std::string before_hole;  // the end of the page before the hole
    unsigned threads;
  } rows[] = {
      {"no line starts at the hole, one thread", "ABCDE z", 1},
      {"a line starts at the hole, one thread", "ABCDE z\n", 1},
      {"no line starts at the hole, two threads", "ABCDE z", 2},
      {"a line starts at the hole, two threads", "ABCDE z\n", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string data(page, 'x');
    data.replace(0, 8, "ABCDE a\n");
    data.replace(page - row.before_hole.size(), row.before_hole.size(), row.before_hole);
    data += std::string(hole_pages * page, '\0');
    data += "\nKLMNO b ABCDE\n" + std::string(page - 16, 'y') + "\n";
    const std::vector<byte_range> holes = {{page, (1 + hole_pages) * page}};
    sparse_memory_file file(data, holes);
    pass_options options;
    options.block_size = page;
    options.threads = row.threads;
    if (row.threads > 1) options.chunk_size = 16 * page;  // parts that meet inside the hole
    label_plan plan;
    ASSERT_EQ(plan_labels(file, options, &plan), 0);
    file.hole_bytes_read = 0;
    write_report report;
    ASSERT_EQ(write_labels(file, plan, options, &report), 0);
    EXPECT_EQ(file.data, testing::reference_pass(data).text);
    EXPECT_LE(file.hole_bytes_read.load(), 2 * (label_width + 1))
        << "of a hole of " << hole_pages * page;
  }
}

}  // namespace
}  // namespace tagsift
