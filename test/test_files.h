// What the tests share besides their stand-ins (test_doubles.h): what the build is, the texts of
// a run, temporary folders, private mounts, and files on disk.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file_io.h"
#include "label_pass.h"

namespace tagsift::testing {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, which reserve far more
// address space than the memory limits of some tests allow, so that those tests skip, and make a
// run many times slower, so that some tests take smaller listings there.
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
// What it returns when the child ended by a signal or was killed at its deadline.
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
