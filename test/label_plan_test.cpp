// Tests of the plan's star bits on a sparse file: sized by what its data can hold, in one mapping
// for every part of the threaded stage, so that a file of a great length and little data runs in
// the memory that its data needs, and its holes take no mapping a chunk.
#include "label_plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "label_pass.h"
#include "listings.h"
#include "machine_limits.h"
#include "reference_model.h"
#include "sizes.h"
#include "test_doubles.h"
#include "test_files.h"

namespace tagsift {
namespace {

using namespace std::string_literals;

constexpr std::uint64_t kib = std::uint64_t{1} << 10;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// Every part's bits lie in one mapping, each part's words its own and as many as its range can
// hold lines: a bit set at the end of every part's room and at its start reads back there only.
TEST(label_plan, part_bits_share_one_mapping_and_keep_to_their_own_words) {
  const std::vector<byte_range> holes = {{100, 4000}, {4100, 4200}, {5000, 9000}};
  label_plan plan;
  for (std::uint64_t begin = 0; begin < 10000; begin += 700) {
    plan_part part;
    part.begin = begin;
    part.end = std::min<std::uint64_t>(begin + 700, 10000);
    plan.parts.push_back(std::move(part));
  }
  testing::failing_memory memory(0);
  ASSERT_TRUE(internal::place_part_bits(memory, &holes, &plan));
  EXPECT_EQ(memory.calls(), 1u);
  std::vector<std::uint64_t> room;
  for (plan_part& part : plan.parts) {
    room.push_back(64 *
                   line_bits::words_for(internal::most_labels_in(&holes, part.begin, part.end)));
    part.starred.set(0);
    part.starred.set(room.back() - 1);
  }
  for (std::size_t p = 0; p < plan.parts.size(); ++p) {
    SCOPED_TRACE("part " + std::to_string(p));
    for (std::uint64_t i = 0; i < room[p]; ++i) {
      EXPECT_EQ(plan.parts[p].starred.test(i), i == 0 || i == room[p] - 1) << "bit " << i;
    }
  }
}

// A threaded reading over a long hole takes about as many allocations as over a short one: the
// chunks of the hole map nothing of their own.
TEST(label_plan, a_threaded_reading_maps_nothing_a_chunk_of_holes) {
  const std::string data = "\nABCDE x QRSTU\nQRSTU y ABCDE\n";
  std::uint64_t calls[2] = {0, 0};
  const std::size_t hole_chunks[2] = {16, 1024};
  for (int k = 0; k < 2; ++k) {
    const testing::sparse_text text =
        testing::sparse_of({{data, hole_chunks[k] * 4 * kib}, {data, 64}, {data}});
    testing::sparse_memory_file file(text.data, text.holes);
    testing::failing_memory memory(0);
    pass_options options;
    options.threads = 2;
    options.chunk_size = 4 * kib;
    options.memory = &memory;
    label_plan plan;
    ASSERT_EQ(plan_labels(file, options, &plan), 0);
    ASSERT_EQ(plan.threads, 2u);
    EXPECT_GE(plan.parts.size(), hole_chunks[k]);
    calls[k] = memory.calls();
  }
  // Within a few: which thread walks which chunk may grow a walker's table once more or less.
  EXPECT_LE(calls[1], calls[0] + 4)
      << "allocations over " << hole_chunks[1] << " chunks of a hole and " << hole_chunks[0];
}

// A sparse file of a great length and little data is read and written in the address space its
// data needs, on one thread and on four, with the reference model's result. A limit of 64 MiB
// above what the process holds: a bit for every line its length could hold would take 680 MiB.
TEST(label_plan, a_sparse_file_of_a_great_length_runs_in_the_memory_its_data_needs) {
  if (testing::under_sanitizers)
    GTEST_SKIP() << "the sanitizers reserve more address space than this";
  constexpr std::uint64_t length = 32 * gib;
  constexpr std::uint64_t room = std::uint64_t{64} << 20;
  // Pieces of data far apart whose labels recur from one to the next; the model's file is the
  // same pieces with holes of a few KiB, which read as the long ones do: zeros.
  std::vector<std::string> pieces;
  for (int k = 0; k < 5; ++k) {
    std::string text = "\n";
    for (int i = 0; i < 100; ++i) {
      text.append("L").append(std::to_string(1000 + (k * 100 + i) % 230));
      text.append(" ref L").append(std::to_string(1000 + (k * 100 + i * 7) % 260)).append("\n");
    }
    pieces.push_back(text);
  }
  constexpr std::uint64_t model_hole = 8 * kib;
  std::string model;
  for (const std::string& p : pieces) model += p + std::string(model_hole, '\0');
  const std::string want = testing::reference_pass(model).text;
  auto at = [&](std::size_t k) { return length / pieces.size() * k; };

  testing::temp_dir dir;
  const std::string path = dir.file("sparse");
  const std::uint64_t held =
      internal::status_bytes(testing::read_file("/proc/self/status"), "VmSize:");
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      bool ok = ftruncate(fd, static_cast<off_t>(length)) == 0;
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        ok = ok && pwrite(fd, pieces[k].data(), pieces[k].size(), static_cast<off_t>(at(k))) ==
                       static_cast<ssize_t>(pieces[k].size());
      }
      struct stat st;
      ok = ok && fstat(fd, &st) == 0;
      close(fd);
      if (!ok || st.st_blocks * 512 > (std::int64_t{64} << 20)) {
        GTEST_SKIP() << "this file system cannot make a sparse file of 32 GiB";
      }
    }
    const testing::child_end end = testing::run_in_child([&] {
      struct rlimit r;
      if (getrlimit(RLIMIT_AS, &r) != 0) return 4;
      r.rlim_cur = held + room;
      if (setrlimit(RLIMIT_AS, &r) != 0) return 4;
      posix_disk disk;
      io_status st = 0;
      std::unique_ptr<file_io> file = disk.open(path, &st);
      if (!file) return 3;
      pass_options options;
      options.threads = threads;
      options.machine = read_machine_limits();  // as the driver reads it, the limit set
      label_plan plan;
      write_report report;
      st = plan_labels(*file, options, &plan);
      if (st == 0 && plan.threads != threads) return 2;
      if (st == 0) st = write_labels(*file, plan, options, &report);
      if (st == 0) st = file->close();
      if (st != 0) testing::say_to_parent(describe(st));
      return st == 0 ? 0 : 1;
    });
    if (end.status == 4) GTEST_SKIP() << "RLIMIT_AS cannot be set here";
    ASSERT_TRUE(end.exited_with(0))
        << end.describe() << " (1: failed, 2: fewer threads) " << end.said;
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      // Each piece and the line at its hole's first byte, which its zero label stars.
      std::string got(pieces[k].size() + 6, '?');
      ASSERT_EQ(pread(fd, got.data(), got.size(), static_cast<off_t>(at(k))),
                static_cast<ssize_t>(got.size()));
      const std::uint64_t in_model = (pieces[k].size() + model_hole) * k;
      EXPECT_TRUE(got == want.substr(in_model, got.size())) << "piece " << k;
    }
    close(fd);
  }
}

}  // namespace
}  // namespace tagsift
