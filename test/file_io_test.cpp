// Tests of the real file interface: what it refuses to open, and positioned reads and writes.
#include "file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "child_process.h"
#include "test_files.h"

namespace tagsift {
namespace {

using testing::read_file;
using testing::temp_dir;
using testing::write_file;

TEST(file_io, refuses_what_is_not_a_regular_file) {
  temp_dir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct refusal {
    const char* name;
    std::string path;
    io_status want;
  };
  const refusal cases[] = {
      {"missing", dir.file("missing"), ENOENT},
      {"directory", dir.path(), EISDIR},
      {"fifo", dir.file("fifo"), not_regular_file},
      {"character device", "/dev/null", not_regular_file},
      {"bad path", dir.file("missing/x"), ENOENT},
  };
  posix_disk disk;
  for (const refusal& c : cases) {
    io_status status = 0;
    EXPECT_EQ(disk.open(c.path, &status), nullptr) << c.name;
    EXPECT_EQ(status, c.want) << c.name;
  }
  EXPECT_NE(access(dir.file("missing").c_str(), F_OK), 0) << "open created the file";
}

TEST(file_io, reads_and_writes_in_place) {
  temp_dir dir;
  const std::string path = dir.file("f");
  write_file(path, "0123456789");
  posix_disk disk;
  io_status status = -1;
  auto file = disk.open(path, &status);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(path), "0123456789") << "opening truncated the file";

  std::uint64_t length = 0;
  ASSERT_EQ(file->size(&length), 0);
  EXPECT_EQ(length, 10u);
  char buf[8];
  std::size_t got = 0;
  ASSERT_EQ(file->read_at(6, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "6789");
  ASSERT_EQ(file->write_at(2, "ab", 2), 0);
  ASSERT_EQ(file->write_at(10, "X", 1), 0);
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(read_file(path), "01ab456789X");
}

// A write that the file size limit cuts short: pwrite writes the bytes below the limit and
// returns their count, and only the next call fails. Taking the short count as the whole write
// would lose the rest silently.
TEST(file_io, a_write_cut_short_by_the_size_limit_fails) {
  temp_dir dir;
  const std::string path = dir.file("f");
  write_file(path, "0123456789");
  const testing::child_end end = testing::run_in_child([&] {
    // Ignored, the limit's signal leaves the failure to the call.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {12, 12};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 255;
    posix_disk disk;
    io_status status = 0;
    auto file = disk.open(path, &status);
    if (!file) return 255;
    status = file->write_at(8, "abcdef", 6);
    return status >= 0 && status < 255 ? status : 255;
  });
  EXPECT_TRUE(end.exited_with(EFBIG))
      << end.describe() << "; 0: the short write was taken as complete";
  EXPECT_EQ(read_file(path), "01234567abcd") << "the write was not cut short";
}

TEST(file_io, locks_the_file_until_it_is_closed) {
  temp_dir dir;
  if (!testing::can_lock_in(dir)) GTEST_SKIP() << "the temporary folder cannot hold file locks";
  const std::string path = dir.file("f");
  write_file(path, "0123456789");
  ASSERT_EQ(link(path.c_str(), dir.file("hard").c_str()), 0);
  posix_disk disk;
  io_status status = -1;
  auto file = disk.open(path, &status);
  ASSERT_NE(file, nullptr);
  for (const std::string name : {"f", "hard"}) {
    EXPECT_EQ(disk.open(dir.file(name), &status), nullptr) << name;
    EXPECT_EQ(status, file_locked) << name;
  }
  EXPECT_EQ(file->close(), 0);
  EXPECT_NE(disk.open(dir.file("hard"), &status), nullptr) << "the lock outlived the close";
}

// A descriptor of the file, through any of its names, is told from one of another file, by the
// name and by the file opened alike.
TEST(file_io, tells_a_descriptor_of_the_same_file) {
  temp_dir dir;
  const std::string path = dir.file("f");
  write_file(path, "ABCDE\n");
  write_file(dir.file("g"), "ABCDE\n");
  ASSERT_EQ(link(path.c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(symlink("f", dir.file("soft").c_str()), 0);
  const struct {
    const char* name;
    std::string opened;  // what the descriptor is open on
    bool same;
  } rows[] = {
      {"the file itself", path, true},
      {"a hard link", dir.file("hard"), true},
      {"a symbolic link", dir.file("soft"), true},
      {"another file of the same bytes", dir.file("g"), false},
      {"a device", "/dev/null", false},
  };
  posix_disk disk;
  io_status status = 0;
  auto file = disk.open(path, &status);
  ASSERT_NE(file, nullptr);
  for (const auto& row : rows) {
    const int fd = open(row.opened.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << row.name;
    EXPECT_EQ(disk.names_same_file(path, fd), row.same) << row.name;
    EXPECT_EQ(file->same_file_as(fd), row.same) << row.name;
    EXPECT_FALSE(disk.names_same_file(dir.file("missing"), fd)) << row.name;
    close(fd);
  }
  EXPECT_FALSE(file->same_file_as(-1));
  EXPECT_EQ(file->close(), 0);
}

TEST(file_io, describe_names_the_tools_own_codes) {
  EXPECT_STREQ(describe(ENOENT), "No such file or directory");
  EXPECT_STREQ(describe(not_regular_file), "not a regular file");
  EXPECT_STREQ(describe(file_locked), "the file is locked by another process");
  EXPECT_STREQ(describe(file_changed), "the file changed during the run");
}

}  // namespace
}  // namespace tagsift
