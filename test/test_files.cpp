// The test files.
#include "test_files.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "child_process.h"
#include "test_doubles.h"
#include "window_screen.h"

namespace tagsift::testing {

std::string describe_options(const pass_options& options) {
  // True only when the build has the AVX2 code, the option asks for it and have_avx2() agrees. The
  // option itself is printed apart, so a message may read "portable screen, vector code on".
  bool vector_screen = false;
#ifdef TAGSIFT_AVX2
  vector_screen = options.vector_code && internal::have_avx2();
#endif
  return "block " + std::to_string(options.block_size) + ", table bound " +
         std::to_string(options.max_pending) + ", " + (vector_screen ? "vector" : "portable") +
         " screen, vector code " + (options.vector_code ? "on" : "off") + ", " +
         (options.memory ? "test" : "kernel") + " memory, threads " +
         std::to_string(options.threads) + ", chunk " + std::to_string(options.chunk_size) +
         ", round labels " + std::to_string(options.round_labels) + ", round bytes " +
         std::to_string(options.round_bytes) + ", partition labels " +
         std::to_string(options.partition_labels) + ", line reference bits " +
         std::to_string(options.line_ref_bits) + ", wave list bytes " +
         std::to_string(options.wave_list_bytes) + ", union filters " +
         (options.union_filters == screen_filters::built     ? "built"
          : options.union_filters == screen_filters::skipped ? "skipped"
                                                             : "by sample");
}

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so the pattern must
  // be a writable string, and it then holds the folder's real name.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tagsift-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // With an error code remove_all reports a failure instead of throwing, which a destructor must
  // not do; what cannot be removed is left behind.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int in_private_tmpfs(const std::string& at, std::size_t size, const std::function<int()>& body) {
  // Lies just past the 0 to 199 that body may return, so that a failed mount is told from a result
  // of body; a body returning 200 would be read as no_tmpfs.
  constexpr int cannot_mount = 200;
  const std::string options = "size=" + std::to_string(size);
  const child_end end = run_in_child([&] {
    // Private from / down, so that the mount is not passed on to the namespace it came from.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return cannot_mount;
    }
    return body();
  });
  // A child that never started has no status to read, so this is asked first. A negative status
  // means that it did not exit by itself.
  if (!end.started) return no_tmpfs;
  if (end.status < 0) return ended_by_signal;
  return end.status == cannot_mount ? no_tmpfs : end.status;
}

bool can_lock_in(const temp_dir& dir) {
  const std::string probe = dir.file(".lock-probe");
  const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // LOCK_NB makes the probe fail at once rather than wait. Whatever the answer, the probe file is
  // then removed, so the folder is left as it was.
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  unlink(probe.c_str());
  return locked;
}

io_status pass_on_disk(const std::string& path, const pass_options& options) {
  posix_disk disk;
  io_status status = 0;
  std::unique_ptr<file_io> file = disk.open(path, &status);
  if (!file) return status;
  write_report report;
  status = label_pass(*file, options, &report);
  // The file is closed even after a failed pass, but the pass's failure is the one returned, being
  // the earlier; a failed closing shows only when the pass succeeded.
  const io_status closed = file->close();
  return status != 0 ? status : closed;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, not as an error, so a check against ""
// also holds for a missing file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tagsift::testing
