// Tests of a sparse file's data held in memory: its reads and writes against the file's own, when
// it is held, and a pass over a held file, which reads each data byte once.
#include "held_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "listings.h"
#include "reference_model.h"
#include "test_doubles.h"

namespace tagsift {
namespace {

using namespace std::string_literals;
using testing::padded;
using testing::sparse_memory_file;
using testing::sparse_of;
using testing::sparse_text;

// A hole at the start, data, a hole, data and a hole to the end: [0,16) hole, [16,29) data,
// [29,49) hole, [49,54) data, [54,62) hole.
sparse_text stretches() { return sparse_of({{"", 16}, {"ABCDE x\nQRSTU", 20}, {" y\nKL", 8}}); }

// The file held, or a failed check.
std::unique_ptr<file_io> held_of(file_io& file) {
  pass_options options;
  std::unique_ptr<file_io> held;
  EXPECT_EQ(hold_sparse_data(file, &options, &held), 0);
  EXPECT_TRUE(held);
  return held;
}

// What a read of `len` bytes at offset gives: its status, its bytes, and 0x5A where it gave none.
std::string read_of(file_io& file, std::uint64_t offset, std::size_t len) {
  std::string out(len, '\x5A');
  std::size_t got = 0;
  const io_status st = file.read_at(offset, out.data(), len, &got);
  return st != 0 ? "status " + std::to_string(st) : out.substr(0, got);
}

// Every read of a few lengths, from each offset up to past the end, is the file's own.
void expect_reads_as_file(file_io& held, file_io& file, std::uint64_t length) {
  for (std::uint64_t at = 0; at <= length + 2; ++at) {
    for (std::size_t len : {1, 7, 40, 80}) {
      ASSERT_EQ(read_of(held, at, len), read_of(file, at, len)) << len << " bytes at " << at;
    }
  }
}

TEST(held_file, reads_as_the_file_does) {
  const sparse_text text = stretches();
  sparse_memory_file file(text.data, text.holes), plain(text.data, text.holes);
  const std::unique_ptr<file_io> held = held_of(file);
  ASSERT_TRUE(held);
  const struct {
    const char* name;
    std::uint64_t offset;
    std::size_t len;
  } rows[] = {
      {"within data", 18, 6},        {"a hole's start", 0, 5},     {"data into a hole", 25, 10},
      {"within a hole", 32, 10},     {"a hole into data", 40, 12}, {"a hole to the end", 52, 10},
      {"every stretch", 0, 62},      {"past the end", 50, 40},     {"at the end", 62, 8},
      {"far past the end", 1000, 8}, {"nothing", 20, 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(read_of(*held, row.offset, row.len), read_of(plain, row.offset, row.len)) << row.name;
  }
  // All of them from memory, read once when it was held.
  EXPECT_EQ(file.data_bytes_read.load(), 18u);
  EXPECT_EQ(file.hole_bytes_read.load(), 0u);
}

TEST(held_file, reads_what_was_written) {
  const struct {
    const char* name;
    std::uint64_t offset;
    std::string bytes;
  } rows[] = {
      {"within data", 18, "zz"},
      {"within a hole", 30, "**"},
      {"data into a hole", 27, "abcdef"},
      {"a hole into data", 45, "0123456789"},
      {"over a whole stretch", 20, std::string(40, '#')},
      {"past the end", 60, "grow"},
      {"far past the end", 70, "far"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const sparse_text text = stretches();
    sparse_memory_file file(text.data, text.holes);
    const std::unique_ptr<file_io> held = held_of(file);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->write_at(row.offset, row.bytes.data(), row.bytes.size()), 0);
    std::string want = text.data;
    if (want.size() < row.offset + row.bytes.size()) want.resize(row.offset + row.bytes.size());
    want.replace(row.offset, row.bytes.size(), row.bytes);
    EXPECT_EQ(file.data, want);
    expect_reads_as_file(*held, file, want.size());
  }
}

// A write that fails part way has changed some of its bytes: they are read from the file.
TEST(held_file, reads_from_the_file_what_a_failed_write_left) {
  struct fails_half_way : sparse_memory_file {
    using sparse_memory_file::sparse_memory_file;
    io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override {
      sparse_memory_file::write_at(offset, buf, len / 2);
      return EIO;
    }
  };
  const sparse_text text = stretches();
  fails_half_way file(text.data, text.holes);
  const std::unique_ptr<file_io> held = held_of(file);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->write_at(18, "abcdefghijklmnop", 16), EIO);
  EXPECT_EQ(file.data.substr(18, 8), "abcdefgh");
  expect_reads_as_file(*held, file, file.data.size());
}

// A file is held when it has holes and its data is within the bound, and the memory it takes is
// left out of what the limits leave; a failure to read it is the run's, a want of memory for it
// is not.
TEST(held_file, holds_a_sparse_file_of_few_data_bytes) {
  const sparse_text sparse = stretches();  // 18 data bytes
  const std::uint64_t data = 18, held_share = 64;
  const struct {
    const char* name;
    std::string text;
    std::vector<byte_range> holes;
    machine_limits machine;
    std::uint64_t fail_allocation;  // counted from 1; 0: none
    std::uint64_t fail_read;        // counted from 1; 0: none
    io_status holes_error;
    io_status want_status;
    bool want_held;
  } rows[] = {
      {"a sparse file", sparse.data, sparse.holes, {}, 0, 0, 0, 0, true},
      {"a dense file", padded("ABCDE x\n", 60), {}, {}, 0, 0, 0, 0, false},
      {"holes only", std::string(40, '\0'), {{0, 40}}, {}, 0, 0, 0, 0, false},
      {"data at the bound of the memory",
       sparse.data,
       sparse.holes,
       {1, data * held_share},
       0,
       0,
       0,
       0,
       true},
      {"data past the bound of the memory",
       sparse.data,
       sparse.holes,
       {1, data * held_share - 1},
       0,
       0,
       0,
       0,
       false},
      {"data at the bound of a limit",
       sparse.data,
       sparse.holes,
       {1, 0, no_memory_bound, data * held_share},
       0,
       0,
       0,
       0,
       true},
      {"data past the bound of a limit",
       sparse.data,
       sparse.holes,
       {1, 0, no_memory_bound, data * held_share - 1},
       0,
       0,
       0,
       0,
       false},
      {"data past the bound of a cgroup's",
       sparse.data,
       sparse.holes,
       {1, 0, data * held_share - 1},
       0,
       0,
       0,
       0,
       false},
      {"no memory for the copy", sparse.data, sparse.holes, {}, 1, 0, 0, 0, false},
      {"a failing read", sparse.data, sparse.holes, {}, 0, 2, 0, EIO, false},
      {"a failing look for holes", sparse.data, sparse.holes, {}, 0, 0, ENOSPC, ENOSPC, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sparse_memory_file file(row.text, row.holes);
    file.holes_error = row.holes_error;
    testing::faults faults;
    faults.fail_read = row.fail_read;
    testing::faulty_file faulty(file, faults);
    testing::failing_memory memory(row.fail_allocation);
    pass_options options;
    options.machine = row.machine;
    options.memory = &memory;
    std::unique_ptr<file_io> held;
    EXPECT_EQ(hold_sparse_data(faulty, &options, &held), row.want_status);
    EXPECT_EQ(held != nullptr, row.want_held);
    const std::uint64_t taken = row.want_held ? data : 0;
    for (auto left : {&machine_limits::limit_left, &machine_limits::memory_left}) {
      const std::uint64_t was = row.machine.*left;
      EXPECT_EQ(options.machine.*left, was == no_memory_bound ? was : was - taken);
    }
    EXPECT_EQ(file.data, row.text);
  }
}

// Option sets of the one walk and of the threaded stage on 2, 3 and 5 threads.
pass_options options_of(unsigned threads, std::uint64_t chunk, std::uint64_t round_labels,
                        screen_filters filters) {
  pass_options o;
  o.block_size = 64;
  o.threads = threads;
  o.chunk_size = chunk;
  o.round_labels = round_labels;
  o.union_filters = filters;
  return o;
}

// The pass over a sparse file reads its data once, when it is held, and none of its holes: the
// walks, the screen, the look for the changes inside holes and the writing all read the copy.
// The result is the reference model's on every option set.
TEST(held_file, a_pass_reads_each_data_byte_once) {
  constexpr std::size_t block = 64, many = 12 * block;
  const struct {
    const char* name;
    sparse_text file;
  } shapes[] = {
      {"a line starts at a hole's first byte",
       sparse_of({{padded("ABCDE x\n", 2 * block - 1) + "\n", many}, {"\nABCDE z\n"}})},
      {"a label of key 0 waits before a hole",
       sparse_of({{padded("\0ZERO x\nABCDE y\n"s, 2 * block), many}, {"\nABCDE z\n"}})},
      {"a hole at the start", sparse_of({{"", many}, {"\nABCDE x ABCDE\nQRSTU y QRSTU\n"}})},
      {"a hole to the end", sparse_of({{padded("\0END x\nABCDE y ABCDE\n"s, 2 * block), many}})},
      {"two holes", sparse_of({{padded("ABCDE x\n", block), 4 * block},
                               {padded("\n\0TWO y\n"s, 2 * block), many},
                               {"\nABCDE\nABCDE z\n"}})},
  };
  const struct {
    const char* name;
    pass_options options;
  } sets[] = {
      {"one walk", {64, 4}},
      {"two threads", options_of(2, 61, 0, screen_filters::by_sample)},
      {"three threads in rounds", options_of(3, 16, 2, screen_filters::built)},
      {"five threads", options_of(5, 7, 0, screen_filters::skipped)},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const testing::reference_result want = testing::reference_pass(shape.file.data);
    std::uint64_t data = shape.file.data.size();
    for (const byte_range& hole : shape.file.holes) data -= hole.end - hole.begin;
    for (const auto& set : sets) {
      SCOPED_TRACE(set.name);
      sparse_memory_file file(shape.file.data, shape.file.holes);
      write_report report;
      ASSERT_EQ(label_pass(file, set.options, &report), 0);
      EXPECT_EQ(file.data, want.text);
      EXPECT_EQ(report.unfit_stars, want.unfit_stars);
      EXPECT_EQ(report.first_unfit_line, want.first_unfit_line);
      EXPECT_EQ(file.data_bytes_read.load(), data);
      EXPECT_EQ(file.hole_bytes_read.load(), 0u);
    }
  }
}

}  // namespace
}  // namespace tagsift
