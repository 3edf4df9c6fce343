// Byte access to the one file being edited. Everything the tool reads or writes goes through
// these two interfaces, so tests can substitute an in-memory file or make any call fail. The
// kernel's are tested by file_io_test.cpp; the doubles are in test/test_doubles.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tagsift {

// An errno value, 0 for success, or one of the tool's own codes below.
using io_status = int;

// Something else changed the file during the run: it ended before the length it had when the run
// began, or its stamp differs from the one taken then.
inline constexpr io_status file_changed = -1;
// The name is a directory, FIFO, device or socket; only regular files are edited.
inline constexpr io_status not_regular_file = -2;
// Another run, or any process, holds a lock on the file.
inline constexpr io_status file_locked = -3;

// The text for a status, as the driver prints it after the file name. Allocates nothing, so that
// a run short of memory can still say why it failed.
const char* describe(io_status status);

// What tells one state of a file from another without reading it: a write by anyone changes the
// length or the modification time, and any change of the file changes the change time.
struct file_stamp {
  std::uint64_t length = 0;
  std::int64_t modified_s = 0, modified_ns = 0;
  std::int64_t changed_s = 0, changed_ns = 0;
  bool operator==(const file_stamp&) const = default;
};

// The bytes of a file from begin up to end.
struct byte_range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

class file_io {
 public:
  virtual ~file_io() = default;
  // Stores the file's length in *length.
  virtual io_status size(std::uint64_t* length) = 0;
  // Stores the file's stamp in *now.
  virtual io_status stamp(file_stamp* now) = 0;
  // Reads up to len bytes at offset into buf and stores the count in *got; fewer than len bytes
  // come back only when the file ends first.
  virtual io_status read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) = 0;
  // Writes all len bytes at offset, extending the file when it ends before them.
  virtual io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) = 0;
  // Stores in *found the holes of a sparse file (bytes that read as zero and take no disk space)
  // in file order; none where the file system does not tell them apart.
  virtual io_status holes(std::vector<byte_range>* found) = 0;
  // Takes the disk space that writing the bytes [offset, offset + len) will need, changing
  // neither the contents nor the length. EOPNOTSUPP where the file system cannot.
  virtual io_status reserve(std::uint64_t offset, std::uint64_t len) = 0;
  // Releases the file and reports a failure to complete pending writes. No call may follow.
  virtual io_status close() = 0;
  // Whether the open descriptor fd is one of this same file (the same device and inode), as a
  // standard stream redirected to it would be. False where that cannot be told, as of a file
  // that is not on the disk.
  virtual bool same_file_as(int /*fd*/) { return false; }
};

class disk_interface {
 public:
  virtual ~disk_interface() = default;
  // Opens an existing regular file for reading and writing, never creating or truncating it, and
  // holds an exclusive lock on it until it is closed; a file locked elsewhere is refused with
  // file_locked. On failure returns null and stores the reason in *status.
  virtual std::unique_ptr<file_io> open(const std::string& path, io_status* status) = 0;
  // As open, but the file's reads leave its access time as it was where the system allows it
  // (the owner's process, or one privileged to be taken for it); elsewhere as open.
  virtual std::unique_ptr<file_io> open_keeping_access_time(const std::string& path,
                                                            io_status* status) {
    return open(path, status);
  }
  // Whether the open descriptor fd is one of the file that path names now (the same device and
  // inode); false where that cannot be told, or path names nothing.
  virtual bool names_same_file(const std::string& /*path*/, int /*fd*/) { return false; }
};

// The end of the hole of `holes` (in file order, as file_io::holes gives them) that holds the
// offset `at`, or `at` when none does.
std::uint64_t hole_end_at(const std::vector<byte_range>& holes, std::uint64_t at);

// Where the bytes from `at` that no hole of `holes` (in file order; null: none) holds end: the
// start of the next hole, `at` itself when a hole holds it, UINT64_MAX past the last hole.
std::uint64_t data_end_at(const std::vector<byte_range>* holes, std::uint64_t at);

// Reads exactly len bytes at offset into buf; a file that ends first has changed since the run
// began (file_changed).
io_status read_exact(file_io& file, std::uint64_t offset, unsigned char* buf, std::size_t len);

// EFBIG when the process's file size limit lies below `end`, 0 otherwise. A write past the limit
// fails and raises SIGXFSZ even where the file is already longer, so writes up to `end` would
// stop part way.
io_status check_size_limit(std::uint64_t end);

// The real file system.
class posix_disk : public disk_interface {
 public:
  std::unique_ptr<file_io> open(const std::string& path, io_status* status) override;
  std::unique_ptr<file_io> open_keeping_access_time(const std::string& path,
                                                    io_status* status) override;
  bool names_same_file(const std::string& path, int fd) override;

 private:
  std::unique_ptr<file_io> open_with(const std::string& path, io_status* status, int flags);
};

}  // namespace tagsift
