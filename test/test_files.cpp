// The test files.
#include "test_files.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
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

#include "window_screen.h"

namespace tagsift::testing {

io_status memory_file::size(std::uint64_t* length) {
  std::lock_guard<std::mutex> hold(lock_.mutex);
  *length = data.size();
  return 0;
}

io_status memory_file::stamp(file_stamp* now) {
  std::lock_guard<std::mutex> hold(lock_.mutex);
  *now = {data.size(), writes_, 0, writes_, 0};
  return 0;
}

io_status memory_file::read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) {
  std::lock_guard<std::mutex> hold(lock_.mutex);
  std::size_t n = offset < data.size() ? std::min<std::size_t>(len, data.size() - offset) : 0;
  if (n != 0) std::memcpy(buf, data.data() + offset, n);
  *got = n;
  return 0;
}

io_status memory_file::write_at(std::uint64_t offset, const void* buf, std::size_t len) {
  std::lock_guard<std::mutex> hold(lock_.mutex);
  if (data.size() < offset + len) data.resize(offset + len, '\0');
  std::memcpy(data.data() + offset, buf, len);
  ++writes_;
  return 0;
}

io_status faulty_file::read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) {
  if (++plan_.reads == plan_.fail_read) return plan_.error;
  return inner_.read_at(offset, buf, len, got);
}

io_status faulty_file::write_at(std::uint64_t offset, const void* buf, std::size_t len) {
  if (++plan_.writes == plan_.fail_write) return plan_.error;
  return inner_.write_at(offset, buf, len);
}

io_status faulty_file::reserve(std::uint64_t offset, std::uint64_t len) {
  if (++plan_.reserves == plan_.fail_reserve) return plan_.error;
  return inner_.reserve(offset, len);
}

io_status faulty_file::close() {
  io_status st = inner_.close();
  return plan_.fail_close ? plan_.fail_close : st;
}

zeroed_memory failing_memory::get(std::size_t bytes, memory_use use) {
  const std::uint64_t call = ++calls_;
  if (fail_at_ != 0 && (call == fail_at_ || (fail_later_ && call > fail_at_))) return {};
  return system_memory().get(bytes, use);
}

std::string describe_options(const pass_options& options) {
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
         std::to_string(options.line_ref_bits);
}

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tagsift-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int in_private_tmpfs(const std::string& at, std::size_t size, const std::function<int()>& body) {
  constexpr int cannot_mount = 200;
  const std::string options = "size=" + std::to_string(size);
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = fork();
  if (pid < 0) return no_tmpfs;
  if (pid == 0) {
    // Private from / down, so that the mount is not passed on to the namespace it came from.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      _exit(cannot_mount);
    }
    const int result = body();
    std::fflush(nullptr);
    _exit(result);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return ended_by_signal;
  if (WIFSIGNALED(status)) return ended_by_signal;
  return WEXITSTATUS(status) == cannot_mount ? no_tmpfs : WEXITSTATUS(status);
}

bool can_lock_in(const temp_dir& dir) {
  const std::string probe = dir.file(".lock-probe");
  const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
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
  const io_status closed = file->close();
  return status != 0 ? status : closed;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tagsift::testing
