// Tests of the writing phase's write-back: only pages that hold a changed byte are written, so
// the holes of a sparse file stay holes and a full file system does not stop the rewrite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "label_pass.h"
#include "test_files.h"

namespace tagsift {
namespace {

using namespace std::string_literals;
using testing::memory_file;

constexpr std::uint64_t page = 4096;

// An in-memory file that records the span of every write.
struct recording_file : memory_file {
  using memory_file::memory_file;
  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override {
    spans.emplace_back(offset, offset + len);
    return memory_file::write_at(offset, buf, len);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
};

TEST(label_write, writes_only_pages_that_change) {
  // Changes in pages 0 and 4; pages 1-3 are a run of zero bytes, whose line is starred by its
  // first byte alone (the zeros after it stay as they are).
  std::string input = "ABCDE x\n" + std::string(5 * page, '\0');
  input.replace(4 * page + 100, 9, "\nQRSTU y\n");
  const std::string want = testing::reference_pass(input).text;
  recording_file file(input);
  write_report report;
  ASSERT_EQ(label_pass(file, {}, &report), 0);
  EXPECT_EQ(file.data, want);
  ASSERT_EQ(file.spans.size(), 2u);
  for (const auto& [from, to] : file.spans) {
    EXPECT_TRUE(to <= page || from >= 4 * page) << "wrote " << from << "-" << to;
  }
}

TEST(label_write, typical_listing_takes_one_write_per_block) {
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
  // Fill every page that is left.
  {
    int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(page, 'f');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const char one = 'f';
    while (write(fd, &one, 1) > 0) {
    }
    close(fd);
  }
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

// The mount is made in a child, in a namespace of its own, so that it goes with the child however
// the test ends.
TEST(label_write, sparse_file_on_a_full_file_system) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  testing::temp_dir dir;
  const std::string mnt = dir.file("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  const int outcome = testing::in_private_tmpfs(mnt, 256 << 10, [&] {
    sparse_file_on_a_full_tmpfs(mnt);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (outcome == testing::no_tmpfs) GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
  EXPECT_EQ(outcome, 0) << "a check failed in the child that held the tmpfs (above)";
}

}  // namespace
}  // namespace tagsift
