// Tests of the pass's count of its work: the share done, as the meter shows it, never goes back,
// and reaches the whole once the file is written, whatever the rounds.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "label_pass.h"
#include "listings.h"
#include "reference_model.h"
#include "test_files.h"

namespace tagsift {
namespace {

__extension__ using wide = unsigned __int128;

// Passes every call to a file, and at each read and write looks at the progress as the meter
// would: the share done must be at least the share seen before.
class sampling_file : public file_io {
 public:
  sampling_file(file_io& inner, const pass_progress& progress)
      : inner_(inner), progress_(progress) {}
  io_status size(std::uint64_t* length) override { return inner_.size(length); }
  io_status stamp(file_stamp* now) override { return inner_.stamp(now); }
  io_status read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) override {
    sample();
    return inner_.read_at(offset, buf, len, got);
  }
  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override {
    sample();
    return inner_.write_at(offset, buf, len);
  }
  io_status holes(std::vector<byte_range>* found) override { return inner_.holes(found); }
  io_status reserve(std::uint64_t offset, std::uint64_t len) override {
    return inner_.reserve(offset, len);
  }
  io_status close() override { return inner_.close(); }

  std::uint64_t samples = 0;
  std::uint64_t backwards = 0;  // samples whose share was below the one before
  std::uint64_t over = 0;       // samples with more done than in all

 private:
  void sample() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t total = progress_.total.load();
    const std::uint64_t done = progress_.done.load();
    ++samples;
    over += done > total;
    if (wide{done} * last_total_ < wide{last_done_} * total) ++backwards;
    last_done_ = done;
    last_total_ = total;
  }

  file_io& inner_;
  const pass_progress& progress_;
  std::mutex mutex_;
  std::uint64_t last_done_ = 0, last_total_ = 1;
};

std::string listing(std::size_t lines, std::size_t pool, bool labelled = true) {
  std::mt19937_64 rng(lines);
  std::string out;
  auto label = [&] { out.append("L").append(std::to_string(10000 + rng() % pool), 1, 4); };
  for (std::size_t i = 0; i < lines; ++i) {
    if (labelled) {
      label();
    } else {
      out.append("ab");
    }
    out.append(" op ");
    label();
    out.append("\n");
  }
  return out;
}

TEST(pass_progress, never_goes_back_and_ends_at_the_whole) {
  const struct {
    const char* name;
    std::string input;
    unsigned threads;
    std::uint64_t chunk, round_labels;
  } rows[] = {
      {"one walk", listing(3000, 5000), 1, 0, 0},
      {"threads, one round", listing(3000, 5000), 3, 997, 0},
      {"rounds of the union", listing(3000, 5000), 3, 997, 300},
      {"walk rounds", listing(3000, 5000), 2, 997, 20},
      {"one thread in chunks, rounds", listing(3000, 5000), 1, 4096, 50},
      {"no labelled line", listing(3000, 5000, false), 3, 997, 0},
      {"nothing to write in most parts", listing(30, 5000) + listing(3000, 5000, false), 4, 997, 0},
      // Chunks of three blocks: some walks go back to their start for the table.
      {"chunk walks again", testing::now_and_then_named(3000, 500, 3).input, 2, 9000, 0},
  };
  for (const auto& row : rows) {
    testing::memory_file inner(row.input);
    pass_progress progress;
    sampling_file file(inner, progress);
    pass_options options;
    options.block_size = 4096;
    options.threads = row.threads;
    options.chunk_size = row.chunk;
    options.round_labels = row.round_labels;
    options.progress = &progress;
    label_plan plan;
    ASSERT_EQ(plan_labels(file, options, &plan), 0) << row.name;
    write_report report;
    ASSERT_EQ(write_labels(file, plan, options, &report), 0) << row.name;
    EXPECT_EQ(inner.data, testing::reference_pass(row.input).text) << row.name;
    if (row.round_labels != 0) {
      EXPECT_GT(plan.rounds, 2u) << row.name;
    }
    EXPECT_GT(file.samples, 10u) << row.name;
    EXPECT_EQ(file.backwards, 0u) << row.name;
    EXPECT_EQ(file.over, 0u) << row.name;
    EXPECT_GT(progress.total.load(), 0u) << row.name;
    EXPECT_EQ(progress.done.load(), progress.total.load()) << row.name;
  }
}

}  // namespace
}  // namespace tagsift
