// The real file system behind the file interfaces: positioned reads and writes on a descriptor.
#include "file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace tagsift {

const char* describe(io_status status) {
  switch (status) {
    case file_changed:
      return "the file changed during the run";
    case not_regular_file:
      return "not a regular file";
    case file_locked:
      return "the file is locked by another process";
    default:
      return std::strerror(status);
  }
}

io_status read_exact(file_io& file, std::uint64_t offset, unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  if (io_status st = file.read_at(offset, buf, len, &got)) return st;
  return got == len ? 0 : file_changed;
}

std::uint64_t hole_end_at(const std::vector<byte_range>& holes, std::uint64_t at) {
  auto h = std::upper_bound(holes.begin(), holes.end(), at,
                            [](std::uint64_t a, const byte_range& hole) { return a < hole.end; });
  return h != holes.end() && h->begin <= at ? h->end : at;
}

std::uint64_t data_end_at(const std::vector<byte_range>* holes, std::uint64_t at) {
  if (!holes) return UINT64_MAX;
  // The first hole that ends past `at`: the one that holds it, or the next.
  auto h = std::upper_bound(holes->begin(), holes->end(), at,
                            [](std::uint64_t a, const byte_range& hole) { return a < hole.end; });
  return h == holes->end() ? UINT64_MAX : std::max(h->begin, at);
}

io_status check_size_limit(std::uint64_t end) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return errno;
  return limit.rlim_cur != RLIM_INFINITY && end > limit.rlim_cur ? EFBIG : 0;
}

namespace {

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit on every build");

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class posix_file : public file_io {
 public:
  explicit posix_file(int fd) : fd_(fd) {}
  ~posix_file() override {
    if (fd_ >= 0) ::close(fd_);
  }
  posix_file(const posix_file&) = delete;
  posix_file& operator=(const posix_file&) = delete;

  io_status size(std::uint64_t* length) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return errno;
    *length = static_cast<std::uint64_t>(st.st_size);
    return 0;
  }

  io_status stamp(file_stamp* now) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return errno;
    *now = {static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return 0;
  }

  io_status read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) override {
    auto* out = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < len) {
      ssize_t n = pread(fd_, out + done, len - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    *got = done;
    return 0;
  }

  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override {
    const auto* in = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < len) {
      ssize_t n = pwrite(fd_, in + done, len - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return ENOSPC;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }

  io_status holes(std::vector<byte_range>* found) override {
    found->clear();
    struct stat st;
    if (fstat(fd_, &st) != 0) return errno;
    for (off_t at = 0; at < st.st_size;) {
      const off_t hole = lseek(fd_, at, SEEK_HOLE);
      if (hole < 0) {
        // No holes told apart here, or the file ended since.
        if (errno == EINVAL || errno == ENXIO || errno == EOPNOTSUPP) return 0;
        return errno;
      }
      if (hole >= st.st_size) break;
      off_t data = lseek(fd_, hole, SEEK_DATA);
      if (data < 0) {
        if (errno != ENXIO) return errno;
        data = st.st_size;  // a hole up to the end
      }
      found->push_back({static_cast<std::uint64_t>(hole), static_cast<std::uint64_t>(data)});
      at = data;
    }
    return 0;
  }

  io_status reserve(std::uint64_t offset, std::uint64_t len) override {
    while (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(len)) != 0) {
      if (errno == EINTR) continue;
      return errno == ENOSYS ? EOPNOTSUPP : errno;
    }
    return 0;
  }

  io_status close() override {
    int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    // EINTR is taken as success, though where a file system flushes on close it could hide a
    // failed write-back. Only a caught signal gives it, and it is out of reach only because the
    // run closes the file inside the driver's shield, which holds every signal a handler could
    // catch; all but 33, which no mask holds and which the C library catches once it has started
    // a thread, so that only a 33 sent from outside just then, on such a file system, is left.
    // A close made outside the shield after writes must take EINTR as a failure; the dry run's,
    // after none, has no write-back to hide.
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

  bool same_file_as(int fd) override {
    struct stat mine, theirs;
    return fstat(fd_, &mine) == 0 && fstat(fd, &theirs) == 0 && same_inode(mine, theirs);
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<file_io> posix_disk::open(const std::string& path, io_status* status) {
  return open_with(path, status, 0);
}

std::unique_ptr<file_io> posix_disk::open_keeping_access_time(const std::string& path,
                                                              io_status* status) {
  // O_NOATIME is refused with EPERM unless the process owns the file or may act as its owner;
  // the file is then opened as usual, and the open's own failure, if any, is the one told.
  std::unique_ptr<file_io> file = open_with(path, status, O_NOATIME);
  if (!file && *status == EPERM) file = open_with(path, status, 0);
  return file;
}

bool posix_disk::names_same_file(const std::string& path, int fd) {
  struct stat named, open;
  return stat(path.c_str(), &named) == 0 && fstat(fd, &open) == 0 && same_inode(named, open);
}

std::unique_ptr<file_io> posix_disk::open_with(const std::string& path, io_status* status,
                                               int extra_flags) {
  // Look before opening, so that a FIFO or device is never opened at all; then check that what
  // was opened is still that regular file.
  struct stat before;
  if (stat(path.c_str(), &before) != 0) {
    *status = errno;
    return nullptr;
  }
  if (S_ISDIR(before.st_mode)) {
    *status = EISDIR;
    return nullptr;
  }
  if (!S_ISREG(before.st_mode)) {
    *status = not_regular_file;
    return nullptr;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (fd < 0) {
    *status = errno;
    return nullptr;
  }
  // Without memory for it the descriptor is closed here, as nothing else holds it yet.
  std::unique_ptr<posix_file> file(new (std::nothrow) posix_file(fd));
  if (!file) {
    ::close(fd);
    *status = ENOMEM;
    return nullptr;
  }
  struct stat after;
  if (fstat(fd, &after) != 0) {
    *status = errno;
    return nullptr;
  }
  if (!S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    *status = not_regular_file;
    return nullptr;
  }
  // One run at a time on a file, whatever name each was given, so that no run applies a plan made
  // from text that another is rewriting. The lock is taken before anything is read and goes with
  // the descriptor. A file system that cannot lock at all does not stop the run.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
    *status = errno == EWOULDBLOCK ? file_locked : errno;
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Read ahead widely: both phases read the file front to back, several threads each a run of
  // it. This advice on the one descriptor took the least system time (doc/design.md).
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  *status = 0;
  return file;
}

}  // namespace tagsift
