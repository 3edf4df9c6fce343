// Tests of the driver run in-process, on in-memory files whose calls fail on purpose.
#include "driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "test_files.h"

namespace tagsift {
namespace {

using testing::banner;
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

// A disk of in-memory files whose calls fail as planned.
class fault_disk : public disk_interface {
 public:
  std::unique_ptr<file_io> open(const std::string& path, io_status* status) override {
    auto it = files.find(path);
    if (it == files.end()) {
      *status = ENOENT;
      return nullptr;
    }
    *status = 0;
    return std::make_unique<testing::faulty_file>(it->second, plan);
  }
  std::map<std::string, testing::memory_file> files;
  testing::faults plan;
};

struct in_process {
  int status;
  std::string out, err;
};

in_process run_in_process(fault_disk& disk, const std::string& name, const pass_options& options) {
  captured out, err;
  const char* argv[] = {"tagsift", name.c_str(), nullptr};
  int status = run_tagsift(2, argv, disk, out.stream(), err.stream(), options);
  return {status, out.text(), err.text()};
}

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
  in_process r = run_in_process(disk, "f", options);
  return {r, disk.plan, disk.files.at("f").data};
}

const pass_options small_blocks{64, 4};

TEST(in_process, every_failing_read_leaves_the_file_unchanged) {
  const std::string original = long_listing();
  for (io_status error : {EIO, ENOMEM}) {
    for (std::uint64_t k = 1;; ++k) {
      testing::faults plan;
      plan.fail_read = k;
      plan.error = error;
      const faulty_run run = run_with_faults(original, plan, small_blocks);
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
        EXPECT_EQ(r.err, "tagsift: f: " + describe(error) + "; the file is unchanged\n");
        EXPECT_EQ(run.after, original);
      } else {
        // A read of the writing phase: forms before it are written already.
        EXPECT_EQ(r.err, "tagsift: f: " + describe(error) + "; the file may be partly rewritten\n");
      }
    }
  }
}

TEST(in_process, every_failing_write_is_reported) {
  const std::string original = long_listing();
  const faulty_run clean = run_with_faults(original, {}, small_blocks);
  ASSERT_EQ(clean.result.status, exit_ok);
  for (io_status error : {EIO, ENOSPC}) {
    for (std::uint64_t k = 1;; ++k) {
      testing::faults plan;
      plan.fail_write = k;
      plan.error = error;
      const faulty_run run = run_with_faults(original, plan, small_blocks);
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
      EXPECT_EQ(r.err.rfind("tagsift: f: " + describe(error) + "; the file ", 0), 0u) << r.err;
      if (k == 1) {
        EXPECT_EQ(run.after, original);
      }
    }
  }
}

TEST(in_process, failing_close_is_reported) {
  testing::faults plan;
  plan.fail_close = EIO;
  const in_process r = run_with_faults(worked_before, plan, {}).result;
  EXPECT_EQ(r.status, exit_failure);
  EXPECT_EQ(r.out, banner + "Converting f...\nSource Error: Can't write f.\n\n");
  EXPECT_EQ(r.err, "tagsift: f: Input/output error; the file may be partly rewritten\n");
}

// A stream whose writes fail without giving a reason.
std::FILE* failing_stream() {
  cookie_io_functions_t calls{};
  calls.write = [](void*, const char*, std::size_t) -> ssize_t { return -1; };
  std::FILE* f = fopencookie(nullptr, "w", calls);
  if (f) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

TEST(in_process, lost_output_gives_no_stale_reason) {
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

}  // namespace
}  // namespace tagsift
