// Files for the tests: an in-memory file, a wrapper that makes a chosen call fail, memory that
// fails a chosen allocation, and folders and files on disk.
#pragma once

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "buffers.h"
#include "file_io.h"
#include "label_pass.h"

namespace tagsift::testing {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, which reserve far more
// address space than the memory limits of some tests allow, so that those tests skip.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool under_sanitizers = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool under_sanitizers = true;
#else
inline constexpr bool under_sanitizers = false;
#endif
#else
inline constexpr bool under_sanitizers = false;
#endif

// What every run prints first, and the worked example before and after a run.
inline const std::string banner =
    "\nTAGSIFT Version " TAGSIFT_VERSION " - stars the labels that recur, blanks the rest\n";
inline const std::string worked_before = "AAAAA  go BBBBB\nBBBBB  go AAAAA\nCCCCC  go BBBBB\n";
inline const std::string worked_after = "*AAAAA go BBBBB\n*BBBBB go AAAAA\n       go BBBBB\n";

// A file held in a string. Its stamp is the length and the count of writes made through write_at.
class memory_file : public file_io {
 public:
  explicit memory_file(std::string data) : data(std::move(data)) {}
  io_status size(std::uint64_t* length) override;
  io_status stamp(file_stamp* now) override;
  io_status read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) override;
  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override;
  // A file in memory has no holes, and all the room it needs.
  io_status holes(std::vector<byte_range>* found) override {
    found->clear();
    return 0;
  }
  io_status reserve(std::uint64_t, std::uint64_t) override { return 0; }
  io_status close() override { return 0; }

  std::string data;

 private:
  // Threads of one pass read and write at once, as they may on a real file; a copy of the file
  // gets a lock of its own.
  struct lock_of_copy {
    lock_of_copy() = default;
    lock_of_copy(const lock_of_copy&) {}
    lock_of_copy& operator=(const lock_of_copy&) { return *this; }
    std::mutex mutex;
  };
  lock_of_copy lock_;
  std::int64_t writes_ = 0;
};

// Which call of a faulty_file fails, and how many were made.
// A count that threads may raise at once, copied as its value.
class shared_count {
 public:
  shared_count() = default;
  shared_count(const shared_count& other) : value_(other.value_.load()) {}
  shared_count& operator=(const shared_count& other) {
    value_ = other.value_.load();
    return *this;
  }
  std::uint64_t operator++() { return ++value_; }
  operator std::uint64_t() const { return value_.load(); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

struct faults {
  std::uint64_t fail_read = 0;     // the read that fails, counted from 1; 0: none
  std::uint64_t fail_write = 0;    // the write that fails, counted from 1; 0: none
  std::uint64_t fail_reserve = 0;  // the reserve that fails, counted from 1; 0: none
  io_status fail_close = 0;        // 0: close succeeds
  io_status error = EIO;
  shared_count reads;
  shared_count writes;
  shared_count reserves;
};

// Passes every call to another file, except the chosen ones, which fail and change nothing.
class faulty_file : public file_io {
 public:
  faulty_file(file_io& inner, faults& plan) : inner_(inner), plan_(plan) {}
  io_status size(std::uint64_t* length) override { return inner_.size(length); }
  io_status stamp(file_stamp* now) override { return inner_.stamp(now); }
  io_status read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) override;
  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override;
  io_status holes(std::vector<byte_range>* found) override { return inner_.holes(found); }
  io_status reserve(std::uint64_t offset, std::uint64_t len) override;
  io_status close() override;

 private:
  file_io& inner_;
  faults& plan_;
};

// Memory from the kernel, except that the allocation numbered fail_at (counted from 1; 0: none)
// fails, and with fail_later every one after it too. Counts atomically, since the pass may ask
// from several threads.
class failing_memory : public memory_source {
 public:
  explicit failing_memory(std::uint64_t fail_at, bool fail_later = false)
      : fail_at_(fail_at), fail_later_(fail_later) {}
  zeroed_memory get(std::size_t bytes, memory_use use) override;
  std::uint64_t calls() const { return calls_.load(); }

 private:
  const std::uint64_t fail_at_;
  const bool fail_later_;
  std::atomic<std::uint64_t> calls_{0};
};

// Every option of a run, for the message of a failed check.
std::string describe_options(const pass_options& options);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What in_private_tmpfs returns when the tmpfs cannot be mounted (not root, or no namespaces).
inline constexpr int no_tmpfs = -1;
// What it returns when the child ended by a signal.
inline constexpr int ended_by_signal = -2;

// Runs body in a child process with a tmpfs of `size` bytes mounted at `at`, an empty folder, in
// a mount namespace of the child's own, so that the mount goes with the child however it ends.
// Returns what body returned (0 to 199) as the child's exit status, or one of the values above.
int in_private_tmpfs(const std::string& at, std::size_t size, const std::function<int()>& body);

// Whether the file system of the folder can lock files at all; the lock tests skip where not.
bool can_lock_in(const temp_dir& dir);

void write_file(const std::string& path, const std::string& data);

// The label pass run on the real file at path, which is then closed: the failure of the
// opening, the pass or the closing, or 0.
io_status pass_on_disk(const std::string& path, const pass_options& options = {});
std::string read_file(const std::string& path);

// The signals whose default action ends the process, but for the one that cannot be held and
// those that report a fault of the process itself, each with the name a run gives it when it
// ends a run that rewrote the file. One list for the tests of a signal during the writing, of
// the driver in-process and of the binary.
struct ending_signal {
  int number;
  std::string name;
};
inline std::vector<ending_signal> ending_signals() {
  std::vector<ending_signal> signals = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
      {SIGABRT, "SIGABRT"},     {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},
      {SIGTERM, "SIGTERM"},     {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},
      {SIGPOLL, "SIGIO"},       {SIGPROF, "SIGPROF"},     {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"},
#ifdef SIGSTKFLT
      {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGPWR
      {SIGPWR, "SIGPWR"},
#endif
  };
  signals.push_back({SIGRTMIN, "SIGRTMIN"});
  for (int sig = SIGRTMIN + 1; sig <= SIGRTMAX; ++sig) {
    signals.push_back({sig, "SIGRTMIN+" + std::to_string(sig - SIGRTMIN)});
  }
  return signals;
}

}  // namespace tagsift::testing
