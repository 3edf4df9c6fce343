// Tests of the driver run in-process, on in-memory files whose calls fail on purpose.
#include "driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "listings.h"
#include "reference_model.h"
#include "test_doubles.h"
#include "test_files.h"

namespace tagsift {
namespace {

using testing::banner;
using testing::fault_disk;
using testing::hook_plan;
using testing::hooked_disk;
using testing::worked_after;
using testing::worked_before;

// Output streams in memory for the in-process driver.
class captured {
 public:
  captured() : stream_(open_memstream(&data_, &size_)) {}
  ~captured() {
    std::fclose(stream_);
    std::free(data_);
  }
  std::FILE* stream() { return stream_; }
  std::string text() {
    std::fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

struct in_process {
  int status;
  std::string out, err;
};

in_process run_on(disk_interface& disk, const std::string& name, const pass_options& options) {
  captured out, err;
  const char* argv[] = {"tagsift", name.c_str(), nullptr};
  int status = run_tagsift(2, argv, disk, out.stream(), err.stream(), options);
  return {status, out.text(), err.text()};
}

// The in-process runs take their budget from the host's memory and limits, as the driver reads
// them: each test's process may map at most limited_child_room past what it maps at its start
// (ctest runs each test in a process of its own), so that a limit misread as far larger fails
// the test, not the machine.
class bounded_address_space : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(testing::limit_address_space(testing::limited_child_room))
        << "the address space limit could not be set";
  }
};
[[maybe_unused]] const ::testing::Environment* const bounded =
    ::testing::AddGlobalTestEnvironment(new bounded_address_space);

// A listing long enough for many reads and writes with small blocks.
std::string long_listing() {
  std::string s;
  for (int i = 0; i < 60; ++i) {
    s += i % 3 ? "      op  L" : "L";
    s += std::to_string(100 + i % 17);
    s += i % 3 ? "\n" : "  op\n";
  }
  return s + "ABCDE";
}

// The same ending with a label that grows the file, so that the writing begins with a read of
// the last byte and the one-byte extension.
std::string growing_listing() { return long_listing() + "\n\xFF\xFF\xFF\xFF\xFF"; }

// The driver run in-process on a file holding `original`, with the given faults planned.
struct faulty_run {
  in_process result;
  testing::faults calls;  // the plan, with the calls counted
  std::string after;      // what the file holds afterwards
};

faulty_run run_with_faults(const std::string& original, const testing::faults& plan,
                           const pass_options& options) {
  fault_disk disk;
  disk.files.emplace("f", testing::memory_file(original));
  disk.plan = plan;
  in_process r = run_on(disk, "f", options);
  return {r, disk.plan, disk.files.at("f").data};
}

const pass_options small_blocks{64, 4};

// The same small blocks and table, on three threads over chunks of 97 windows.
pass_options threaded_small_blocks() {
  pass_options o = small_blocks;
  o.threads = 3;
  o.chunk_size = 97;
  return o;
}

// Line references too wide for the union's 8-byte entries: it takes 16-byte ones.
pass_options threaded_wide_entries() {
  pass_options o = threaded_small_blocks();
  o.line_ref_bits = 3;
  return o;
}

// The screen's filters built, or skipped, whatever its sample says.
pass_options threaded_filters(screen_filters filters) {
  pass_options o = threaded_small_blocks();
  o.union_filters = filters;
  return o;
}

struct named_options {
  const char* name;
  pass_options options;
};
const named_options fault_option_sets[] = {
    {"one walk", small_blocks},
    {"three threads", threaded_small_blocks()},
    {"three threads, 16-byte entries", threaded_wide_entries()},
    {"three threads, the screen's filters built", threaded_filters(screen_filters::built)},
    {"three threads, the screen's filters skipped", threaded_filters(screen_filters::skipped)}};

TEST(driver, every_failing_read_leaves_the_file_unchanged) {
  // The second listing's chunk walks hand labels on in order, take the table in their first
  // block, and go back to their start for it.
  const struct {
    const char* name;
    std::string text;
  } listings[] = {{"a listing that grows", growing_listing()},
                  {"labels named now and then", testing::now_and_then_named(60, 5, 2).input}};
  for (const auto& listing : listings) {
    SCOPED_TRACE(listing.name);
    const std::string& original = listing.text;
    for (const named_options& set : fault_option_sets) {
      SCOPED_TRACE(set.name);
      for (io_status error : {EIO, ENOMEM}) {
        for (std::uint64_t k = 1;; ++k) {
          testing::faults plan;
          plan.fail_read = k;
          plan.error = error;
          const faulty_run run = run_with_faults(original, plan, set.options);
          const in_process& r = run.result;
          if (run.calls.reads < k) {
            EXPECT_EQ(r.status, exit_ok) << "read " << k;
            EXPECT_GT(k, 20u) << "too few reads to be a test";
            break;
          }
          SCOPED_TRACE("read " + std::to_string(k));
          EXPECT_EQ(r.status, exit_failure);
          EXPECT_EQ(r.out, banner + "Converting f...\nSource Error: Can't read f.\n\n");
          if (run.calls.writes == 0) {
            EXPECT_EQ(r.err,
                      "tagsift: f: " + std::string(describe(error)) + "; the file is unchanged\n");
            EXPECT_EQ(run.after, original);
          } else {
            // A read of the writing phase: forms before it are written already.
            EXPECT_EQ(r.err, "tagsift: f: " + std::string(describe(error)) +
                                 "; the file may be partly rewritten\n");
          }
        }
      }
    }
  }
}

TEST(driver, every_failing_write_is_reported) {
  const std::string original = long_listing();
  for (const named_options& set : fault_option_sets) {
    SCOPED_TRACE(set.name);
    const faulty_run clean = run_with_faults(original, {}, set.options);
    ASSERT_EQ(clean.result.status, exit_ok);
    for (io_status error : {EIO, ENOSPC}) {
      for (std::uint64_t k = 1;; ++k) {
        testing::faults plan;
        plan.fail_write = k;
        plan.error = error;
        const faulty_run run = run_with_faults(original, plan, set.options);
        const in_process& r = run.result;
        if (run.calls.writes < k) {
          EXPECT_EQ(r.status, exit_ok);
          EXPECT_EQ(run.after, clean.after);
          EXPECT_GT(k, 10u) << "too few writes to be a test";
          break;
        }
        SCOPED_TRACE("write " + std::to_string(k));
        EXPECT_EQ(r.status, exit_failure);
        EXPECT_EQ(r.out, banner + "Converting f...\nSource Error: Can't write f.\n\n");
        // A write that fails may still have changed bytes (a short write before the error),
        // so a failed write, the first included, never lets the run call the file unchanged.
        EXPECT_EQ(r.err, "tagsift: f: " + std::string(describe(error)) +
                             "; the file may be partly rewritten\n");
        // With one writer, nothing is written past a failed first write; with several, another
        // may have written its own bytes before it heard of the failure.
        if (k == 1 && set.options.threads == 0) {
          EXPECT_EQ(run.after, original);
        }
      }
    }
  }
}

// Every allocation of a run failed in turn: a run ends with its complete result or with the
// file as it was, never loops, and says why.
TEST(driver, every_failing_allocation_leaves_the_file_unchanged) {
  const std::string original = long_listing();
  for (const named_options& set : fault_option_sets) {
    SCOPED_TRACE(set.name);
    const faulty_run clean = run_with_faults(original, {}, set.options);
    ASSERT_EQ(clean.result.status, exit_ok);
    for (std::uint64_t k = 1;; ++k) {
      testing::failing_memory memory(k);
      pass_options options = set.options;
      options.memory = &memory;
      const faulty_run run = run_with_faults(original, {}, options);
      const in_process& r = run.result;
      if (memory.calls() < k) {
        EXPECT_EQ(r.status, exit_ok);
        EXPECT_GT(k, 10u) << "too few allocations to be a test";
        break;
      }
      SCOPED_TRACE("allocation " + std::to_string(k));
      if (r.status == exit_ok) {  // a further reading pass did without it
        EXPECT_EQ(run.after, clean.after);
        continue;
      }
      EXPECT_EQ(r.status, exit_failure);
      EXPECT_EQ(r.out, banner + "Converting f...\nSource Error: Can't read f.\n\n");
      EXPECT_EQ(r.err, "tagsift: f: Cannot allocate memory; the file is unchanged\n");
      EXPECT_EQ(run.after, original);
    }
  }
}

TEST(driver, failing_close_is_reported) {
  testing::faults plan;
  plan.fail_close = EIO;
  const in_process r = run_with_faults(worked_before, plan, {}).result;
  EXPECT_EQ(r.status, exit_failure);
  EXPECT_EQ(r.out, banner + "Converting f...\nSource Error: Can't write f.\n\n");
  EXPECT_EQ(r.err, "tagsift: f: Input/output error; the file may be partly rewritten\n");
}

// Another writer that ignores the lock changes the file at every read of the reading phase,
// the last one included: the run must notice, write nothing and leave the file as that writer
// left it. The listing ends with a label that grows the file, so that the first write would be
// the one-byte extension at the old end, over the first byte of an append.
TEST(driver, refuses_a_file_another_writer_changed_before_the_writing) {
  const std::string original = growing_listing();
  testing::faults counted;
  {
    testing::memory_file inner(original);
    testing::faulty_file file(inner, counted);
    label_plan plan;
    ASSERT_EQ(plan_labels(file, small_blocks, &plan), 0);
    ASSERT_EQ(write_end(plan), original.size() + 1) << "the listing does not grow";
  }
  const std::uint64_t reading_reads = counted.reads;
  ASSERT_GT(reading_reads, 10u);

  const struct {
    const char* name;
    std::uint64_t offset;  // where the other writer writes; past the end: an append
    std::string text;
    bool puts_times_back;  // as `touch -d`, `cp -p` or `rsync -t` do: only the change time tells
  } meddles[] = {{"rewrite in place", 11, "XXXXX", false},
                 {"rewrite in place, times put back", 11, "XXXXX", true},
                 {"append", original.size(), "APPENDED\n", false}};

  testing::temp_dir dir;
  const std::string real_path = dir.file("f");
  for (const auto& m : meddles) {
    std::string meddled = original;
    meddled.replace(m.offset, m.text.size(), m.text);
    for (std::uint64_t k = 1; k <= reading_reads; ++k) {
      SCOPED_TRACE(std::string(m.name) + " after read " + std::to_string(k));
      // In memory: the stamp is the count of writes.
      fault_disk memory;
      testing::memory_file& inner = memory.files.emplace("f", original).first->second;
      const hook_plan in_memory{k, 0,
                                [&] { inner.write_at(m.offset, m.text.data(), m.text.size()); }};
      hooked_disk memory_disk(memory, in_memory);
      // On the disk: the stamp is the file's length and times, which the other writer changes
      // through a descriptor of its own. The file's times are set far back first, so that the
      // change cannot fall in the same tick of the clock as its creation.
      testing::write_file(real_path, original);
      const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, real_path.c_str(), long_ago, 0), 0);
      const hook_plan on_disk{
          k, 0, [&] {
            const int fd = open(real_path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            struct stat before;
            ASSERT_EQ(fstat(fd, &before), 0);
            EXPECT_EQ(pwrite(fd, m.text.data(), m.text.size(), static_cast<off_t>(m.offset)),
                      static_cast<ssize_t>(m.text.size()));
            if (m.puts_times_back) {
              // Put back until the change time has moved on: a change within one tick of the
              // clock would leave no mark at all.
              const struct timespec times[2] = {before.st_atim, before.st_mtim};
              struct stat after;
              for (;;) {
                ASSERT_EQ(futimens(fd, times), 0);
                ASSERT_EQ(fstat(fd, &after), 0);
                if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                    after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
                  break;
                }
                usleep(1000);
              }
              ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
              ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            }
            close(fd);
          }};
      posix_disk real;
      hooked_disk real_disk(real, on_disk);

      const in_process in_mem = run_on(memory_disk, "f", small_blocks);
      const in_process on_real = run_on(real_disk, real_path, small_blocks);
      for (const auto& [r, name, after] :
           {std::tuple(in_mem, std::string("f"), inner.data),
            std::tuple(on_real, real_path, testing::read_file(real_path))}) {
        EXPECT_EQ(r.status, exit_failure) << name;
        EXPECT_EQ(r.out, banner + "Converting " + name + "...\nSource Error: Can't read " + name +
                             ".\n\n");
        EXPECT_EQ(r.err, "tagsift: " + name +
                             ": the file changed during the run; the file is unchanged\n");
        EXPECT_TRUE(after == meddled) << name << ": not as the other writer left it";
      }
    }
  }
}

// How a child process that ran the driver ended, and what it wrote to its two streams.
// A stream whose writes fail without giving a reason (defined below).
std::FILE* failing_stream();

// How a run in a child ended, and what it wrote on standard output and standard error.
struct child_run {
  testing::child_end end;
  std::string out, err;
};

// Runs the tool on `name` in a child, through a disk that sends `sig` to the process at its
// first write, or at its read numbered at_read (from 1) when that is not 0, after prepare() has
// set how the caller treats the signal.
child_run run_signalled(const testing::temp_dir& dir, disk_interface& inner,
                        const std::string& name, int sig, const std::function<void()>& prepare,
                        bool lost_output = false, std::uint64_t at_read = 0) {
  const std::string out_path = dir.file(".out"), err_path = dir.file(".err");
  child_run r;
  r.end = testing::run_in_child([&] {
    signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    prepare();
    const hook_plan when{at_read, at_read == 0 ? 1u : 0u, [sig] { kill(getpid(), sig); }};
    hooked_disk disk(inner, when);
    std::FILE* out = lost_output ? failing_stream() : std::fopen(out_path.c_str(), "w");
    std::FILE* err = std::fopen(err_path.c_str(), "w");
    if (!out || !err) return 125;
    const char* argv[] = {"tagsift", name.c_str(), nullptr};
    const int status = run_tagsift(2, argv, disk, out, err, small_blocks);
    std::fclose(out);
    std::fclose(err);
    return status;
  });
  r.out = testing::read_file(out_path);
  r.err = testing::read_file(err_path);
  return r;
}

// Each signal that ends a run arrives at the first write, in a child process running the driver
// on a real file: it must be held until the file is completely rewritten and closed, and the run
// must say that it finished before the signal ends the process. A signal that is not held ends
// the child with the file partly rewritten; one never let go lets the child return from the run.
// A signal the caller ignores or holds, or one that does not end a process, ends nothing and is
// not reported.
TEST(driver, a_signal_during_the_writing_acts_once_the_file_is_whole) {
  const std::string original = long_listing();
  const std::string complete = testing::reference_pass(original).text;
  testing::temp_dir dir;
  const std::string path = dir.file("f");
  const std::string done = banner + "Converting " + path + "...Done.\n";
  posix_disk real;
  const struct {
    const char* name;
    std::function<void(int)> prepare;
  } callers[] = {
      {"left at its default action", [](int) {}},
      {"ignored by the caller", [](int sig) { signal(sig, SIG_IGN); }},
      {"held by the caller",
       [](int sig) {
         sigset_t held;
         sigemptyset(&held);
         sigaddset(&held, sig);
         pthread_sigmask(SIG_BLOCK, &held, nullptr);
       }},
  };
  for (const auto& caller : callers) {
    const bool ends = caller.name == callers[0].name;
    for (const testing::ending_signal& s : testing::ending_signals()) {
      SCOPED_TRACE(s.name + ", " + caller.name);
      testing::write_file(path, original);
      const child_run r =
          run_signalled(dir, real, path, s.number, [&] { caller.prepare(s.number); });
      if (ends) {
        EXPECT_EQ(r.end.signal, s.number) << r.end.describe();
        EXPECT_EQ(r.err, "tagsift: " + path + " was rewritten; ended by " + s.name + "\n");
      } else {
        EXPECT_TRUE(r.end.exited_with(exit_ok)) << r.end.describe();
        EXPECT_EQ(r.err, "");
      }
      EXPECT_EQ(r.out, done);
      EXPECT_TRUE(testing::read_file(path) == complete) << "the file is not completely rewritten";
    }
  }
  // Ignored by default, or stopping the process (the child is then let go on).
  for (int sig : {SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU}) {
    SCOPED_TRACE(std::string("signal ") + strsignal(sig));
    testing::write_file(path, original);
    const child_run r = run_signalled(dir, real, path, sig, [] {});
    EXPECT_TRUE(r.end.exited_with(exit_ok)) << r.end.describe();
    EXPECT_EQ(r.out, done);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(testing::read_file(path) == complete) << "the file is not completely rewritten";
  }
}

// A signal held back in the writing of a run that then fails acts only after the failure's
// messages, which say that the file may be partly rewritten.
TEST(driver, a_signal_during_a_failed_writing_acts_after_its_messages) {
  fault_disk memory;
  memory.files.emplace("f", testing::memory_file(long_listing()));
  memory.plan.fail_write = 2;
  testing::temp_dir dir;
  const child_run r = run_signalled(dir, memory, "f", SIGTERM, [] {});
  EXPECT_EQ(r.end.signal, SIGTERM) << r.end.describe();
  EXPECT_EQ(r.out, banner + "Converting f...\nSource Error: Can't write f.\n\n");
  EXPECT_EQ(r.err, "tagsift: f: Input/output error; the file may be partly rewritten\n");
}

// A run whose closing word was lost says so as it does without a signal, and then that the
// signal ended it.
TEST(driver, a_signal_during_the_writing_after_lost_output_is_reported_too) {
  fault_disk memory;
  memory.files.emplace("f", testing::memory_file(long_listing()));
  testing::temp_dir dir;
  const child_run r = run_signalled(
      dir, memory, "f", SIGTERM, [] {}, true);
  EXPECT_EQ(r.end.signal, SIGTERM) << r.end.describe();
  EXPECT_EQ(r.err,
            "tagsift: standard output: write error; f was rewritten all the same\n"
            "tagsift: f was rewritten; ended by SIGTERM\n");
}

// A signal held back in the writing of a file already in its final form, which writes nothing,
// ends the run after its closing word, and nothing is said of a rewrite that never was.
TEST(driver, a_signal_during_a_writing_that_changes_nothing_tells_no_rewrite) {
  std::string final_form;
  for (int i = 0; i < 40; ++i) final_form += "******\n";  // each line its own star form
  ASSERT_EQ(testing::reference_pass(final_form).text, final_form);
  // The writing reads the file again: the signal comes at its last read.
  fault_disk counting;
  counting.files.emplace("f", testing::memory_file(final_form));
  ASSERT_EQ(run_on(counting, "f", small_blocks).status, exit_ok);
  ASSERT_EQ(counting.plan.writes, 0u);
  std::uint64_t reading_reads = 0;
  {
    testing::faults counted;
    testing::memory_file inner(final_form);
    testing::faulty_file file(inner, counted);
    label_plan plan;
    ASSERT_EQ(plan_labels(file, small_blocks, &plan), 0);
    reading_reads = counted.reads;
  }
  ASSERT_GT(counting.plan.reads, reading_reads) << "the writing reads nothing";
  fault_disk memory;
  memory.files.emplace("f", testing::memory_file(final_form));
  testing::temp_dir dir;
  const child_run r = run_signalled(
      dir, memory, "f", SIGUSR1, [] {}, false, counting.plan.reads);
  EXPECT_EQ(r.end.signal, SIGUSR1) << r.end.describe();
  EXPECT_EQ(r.out, banner + "Converting f...Done.\n");
  EXPECT_EQ(r.err, "");
}

// A run without memory for the name's copy or the file's own state fails as a failed open does,
// with the file unopened, and nothing escapes the run.
TEST(driver, no_memory_to_open_the_file_is_reported) {
  struct exhausted_disk : disk_interface {
    std::unique_ptr<file_io> open(const std::string&, io_status*) override {
      throw std::bad_alloc();
    }
  } disk;
  const in_process r = run_on(disk, "f", {});
  EXPECT_EQ(r.status, exit_failure);
  EXPECT_EQ(r.out, banner + "Source Error: Can't open f.\n\n");
  EXPECT_EQ(r.err, "tagsift: f: Cannot allocate memory\n");
}

// Standard output on the file itself, where the disk cannot tell it by the name (as when the
// name was changed to the file between that look and the open): the file opened tells it, and
// the run and the dry run are refused before a byte reaches the file.
TEST(driver, refuses_standard_output_on_the_file_it_opened) {
  struct blind_disk : disk_interface {
    std::unique_ptr<file_io> open(const std::string& path, io_status* status) override {
      return real.open(path, status);
    }
    posix_disk real;
  } disk;
  testing::temp_dir dir;
  const std::string path = dir.file("f");
  for (const char* first : {"--", "-n"}) {
    SCOPED_TRACE(first);
    testing::write_file(path, worked_before);
    std::FILE* out = std::fopen(path.c_str(), "a");
    ASSERT_NE(out, nullptr);
    captured err;
    const char* argv[] = {"tagsift", first, path.c_str(), nullptr};
    const int status = run_tagsift(3, argv, disk, out, err.stream(), small_blocks);
    std::fclose(out);
    EXPECT_EQ(status, exit_failure);
    EXPECT_EQ(err.text(),
              "tagsift: " + path + ": standard output is the file itself; the file is unchanged\n");
    EXPECT_EQ(testing::read_file(path), worked_before);
  }
}

// The run takes its way by the machine its caller gives, not by the host's: one whose limit
// leaves no room fails for want of memory with the file unchanged, where the host would have
// room.
TEST(driver, takes_the_machine_it_is_given) {
  const std::string original = long_listing();
  const struct {
    const char* name;
    std::uint64_t left;  // what the machine's limit leaves
    int status;
    std::string after, err;
  } rows[] = {
      {"room to spare", std::uint64_t{1} << 30, exit_ok, testing::reference_pass(original).text,
       ""},
      {"no room left", 1, exit_failure, original,
       "tagsift: f: Cannot allocate memory; the file is unchanged\n"},
  };
  for (const auto& row : rows) {
    pass_options options = small_blocks;
    options.machine.cpus = 1;
    options.machine.memory = std::uint64_t{8} << 30;
    options.machine.memory_left = options.machine.limit_left = row.left;
    const faulty_run run = run_with_faults(original, {}, options);
    EXPECT_EQ(run.result.status, row.status) << row.name;
    EXPECT_EQ(run.result.err, row.err) << row.name;
    EXPECT_EQ(run.after, row.after) << row.name;
  }
}

// A stream whose writes fail without giving a reason.
std::FILE* failing_stream() {
  cookie_io_functions_t calls{};
  calls.write = [](void*, const char*, std::size_t) -> ssize_t { return -1; };
  std::FILE* f = fopencookie(nullptr, "w", calls);
  if (f) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

TEST(driver, lost_output_gives_no_stale_reason) {
  // The disk leaves errno set, as a failed look-up would; the output's failure has no reason.
  struct noisy_disk : fault_disk {
    std::unique_ptr<file_io> open(const std::string& path, io_status* status) override {
      auto file = fault_disk::open(path, status);
      errno = ENOTDIR;
      return file;
    }
  } disk;
  disk.files.emplace("f", testing::memory_file(worked_before));
  std::FILE* out = failing_stream();
  ASSERT_NE(out, nullptr);
  captured err;
  const char* argv[] = {"tagsift", "f", nullptr};
  const int status = run_tagsift(2, argv, disk, out, err.stream());
  std::fclose(out);
  EXPECT_EQ(status, exit_failure);
  EXPECT_EQ(err.text().rfind("tagsift: standard output: write error", 0), 0u) << err.text();
}

// A dry run of the driver in-process on a file holding `original`, with the given faults.
faulty_run dry_run_with_faults(const std::string& original, const testing::faults& plan,
                               const pass_options& options) {
  fault_disk disk;
  disk.files.emplace("f", testing::memory_file(original));
  disk.plan = plan;
  captured out, err;
  const char* argv[] = {"tagsift", "-n", "f", nullptr};
  const int status = run_tagsift(3, argv, disk, out.stream(), err.stream(), options);
  return {{status, out.text(), err.text()}, disk.plan, disk.files.at("f").data};
}

// Every read of a dry run failed in turn, on one walk and on three threads: each run says it
// could not read, and none writes, reserves or grows the file, the one that grows included.
TEST(driver, a_dry_run_writes_nothing_whichever_read_fails) {
  const std::string original = growing_listing();
  for (const named_options& set : fault_option_sets) {
    SCOPED_TRACE(set.name);
    const faulty_run clean = dry_run_with_faults(original, {}, set.options);
    EXPECT_EQ(clean.result.status, exit_ok);
    EXPECT_EQ(clean.result.out.rfind(banner + "Checking f...Done.\n", 0), 0u) << clean.result.out;
    EXPECT_EQ(clean.calls.writes + clean.calls.reserves, 0u);
    EXPECT_EQ(clean.after, original);
    for (std::uint64_t k = 1;; ++k) {
      testing::faults plan;
      plan.fail_read = k;
      const faulty_run run = dry_run_with_faults(original, plan, set.options);
      const in_process& r = run.result;
      if (run.calls.reads < k) {
        EXPECT_EQ(r.status, exit_ok);
        EXPECT_GT(k, 20u) << "too few reads to be a test";
        break;
      }
      SCOPED_TRACE("read " + std::to_string(k));
      EXPECT_EQ(r.status, exit_failure);
      EXPECT_EQ(r.out, banner + "Checking f...\nSource Error: Can't read f.\n\n");
      EXPECT_EQ(r.err, "tagsift: f: Input/output error; the file is unchanged\n");
      EXPECT_EQ(run.calls.writes + run.calls.reserves, 0u);
      EXPECT_EQ(run.after, original);
    }
  }
}

// A dry run checks the file's stamp as a real run does, and says that another writer changed it.
TEST(driver, a_dry_run_notices_another_writer) {
  fault_disk memory;
  testing::memory_file& inner = memory.files.emplace("f", long_listing()).first->second;
  const hook_plan meddle{1, 0, [&] { inner.write_at(11, "XXXXX", 5); }};
  hooked_disk disk(memory, meddle);
  captured out, err;
  const char* argv[] = {"tagsift", "--dry-run", "f", nullptr};
  EXPECT_EQ(run_tagsift(3, argv, disk, out.stream(), err.stream(), small_blocks), exit_failure);
  EXPECT_EQ(out.text(), banner + "Checking f...\nSource Error: Can't read f.\n\n");
  EXPECT_EQ(err.text(), "tagsift: f: the file changed during the run; the file is unchanged\n");
}

// A disk of one sparse in-memory file, whose calls fail as `plan` says.
class sparse_disk : public disk_interface {
 public:
  explicit sparse_disk(const testing::sparse_text& text) : file(text.data, text.holes) {}
  std::unique_ptr<file_io> open(const std::string&, io_status* status) override {
    *status = 0;
    return std::make_unique<testing::faulty_file>(file, plan);
  }
  testing::sparse_memory_file file;
  testing::faults plan;
};

// What a run of the driver made of a sparse file: as faulty_run, and the file's bytes read.
struct sparse_run {
  faulty_run run;
  std::uint64_t data_read = 0, hole_read = 0;
};

sparse_run run_on_sparse(const testing::sparse_text& text, const testing::faults& plan,
                         const pass_options& options, bool dry) {
  sparse_disk disk(text);
  disk.plan = plan;
  captured out, err;
  const char* argv[] = {"tagsift", dry ? "-n" : "--", "f", nullptr};
  const int status = run_tagsift(3, argv, disk, out.stream(), err.stream(), options);
  return {{{status, out.text(), err.text()}, disk.plan, disk.file.data},
          disk.file.data_bytes_read,
          disk.file.hole_bytes_read};
}

// A sparse file of few data bytes is read once, into memory, for every phase: a run and a dry run
// each read its data once and none of its holes, with the reference model's result. Its runs meet
// every failing read and allocation as any file's do: a run ends with its complete result, or
// says it could not read and leaves the file as it was. The listing has a line at the hole's
// first byte, whose star form lands in the hole, and grows the file.
TEST(driver, a_sparse_file_is_read_once_and_meets_every_failure) {
  const testing::sparse_text text =
      testing::sparse_of({{long_listing() + "\n", 300}, {"\nABCDE y\n\xFF\xFF\xFF\xFF\xFF"}});
  const std::string want = testing::reference_pass(text.data).text;
  const std::uint64_t data = text.data.size() - 300;
  for (const named_options& set : fault_option_sets) {
    SCOPED_TRACE(set.name);
    const sparse_run clean = run_on_sparse(text, {}, set.options, false);
    EXPECT_EQ(clean.run.result.status, exit_ok);
    EXPECT_EQ(clean.run.after, want);
    EXPECT_EQ(clean.data_read, data);
    EXPECT_EQ(clean.hole_read, 0u);
    const sparse_run dry = run_on_sparse(text, {}, set.options, true);
    EXPECT_EQ(dry.run.result.status, exit_ok);
    EXPECT_EQ(dry.run.calls.writes + dry.run.calls.reserves, 0u);
    EXPECT_EQ(dry.run.after, text.data);
    EXPECT_EQ(dry.data_read, data);
    for (bool dry_run : {false, true}) {
      SCOPED_TRACE(dry_run ? "dry run" : "run");
      for (std::uint64_t k = 1;; ++k) {
        testing::faults plan;
        plan.fail_read = k;
        const sparse_run r = run_on_sparse(text, plan, set.options, dry_run);
        if (r.run.calls.reads < k) {
          EXPECT_EQ(r.run.result.status, exit_ok);
          break;
        }
        SCOPED_TRACE("read " + std::to_string(k));
        EXPECT_EQ(r.run.result.status, exit_failure);
        EXPECT_EQ(r.run.result.err, "tagsift: f: Input/output error; the file is unchanged\n");
        EXPECT_EQ(r.run.after, text.data);
      }
    }
    for (std::uint64_t k = 1;; ++k) {
      testing::failing_memory memory(k);
      pass_options options = set.options;
      options.memory = &memory;
      const sparse_run r = run_on_sparse(text, {}, options, false);
      if (memory.calls() < k) {
        EXPECT_EQ(r.run.result.status, exit_ok);
        break;
      }
      SCOPED_TRACE("allocation " + std::to_string(k));
      EXPECT_EQ(r.run.after, r.run.result.status == exit_ok ? want : text.data);
    }
    for (std::uint64_t k = 1;; ++k) {
      testing::faults plan;
      plan.fail_write = k;
      const sparse_run r = run_on_sparse(text, plan, set.options, false);
      if (r.run.calls.writes < k) {
        EXPECT_EQ(r.run.after, want);
        break;
      }
      SCOPED_TRACE("write " + std::to_string(k));
      EXPECT_EQ(r.run.result.out, banner + "Converting f...\nSource Error: Can't write f.\n\n");
    }
  }
  // A writer that changes the file once its data is held is noticed by the file's stamp.
  sparse_disk sparse(text);
  const hook_plan meddle{1, 0, [&] { sparse.file.write_at(9, "XXXXX", 5); }};
  hooked_disk disk(sparse, meddle);
  const in_process r = run_on(disk, "f", small_blocks);
  EXPECT_EQ(r.status, exit_failure);
  EXPECT_EQ(r.err, "tagsift: f: the file changed during the run; the file is unchanged\n");
}

}  // namespace
}  // namespace tagsift
