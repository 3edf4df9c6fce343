// Tests of the chunk layout: the chunks cover every window once, at the sizes the options and the
// threads ask for, and the labels a range can hold follow its data.
#include "chunk_layout.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "readings.h"

namespace tagsift::internal {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

TEST(chunk_layout, chunks_cover_every_window_once) {
  const struct {
    const char* name;
    std::uint64_t length;
    unsigned threads;
    // Zero leaves the size to the layout, which then goes by the threads and the length.
    std::uint64_t chunk_size;
    // A size the layout works out is rounded up: 10 MiB has 10485757 windows, a twelfth of them is
    // 873813.08, so the chunk is 873814.
    std::uint64_t want_chunk;
    // Counted over windows, not bytes: 1004 bytes have 1001 windows, which make three chunks of
    // 300 and a last one of 101.
    std::size_t want_chunks;
  } rows[] = {
      {"one label's width: two windows", 5, 3, 0, 1, 2},
      {"chunks of one window", 100, 2, 1, 1, 97},
      {"a chunk larger than the file", 100, 2, 1000, 1000, 1},
      {"the last chunk shorter", 1004, 1, 300, 300, 4},
      {"one thread: chunks of lone_chunk", 100 * mib, 1, 0, lone_chunk,
       static_cast<std::size_t>((100 * mib - 3 + lone_chunk - 1) / lone_chunk)},
      {"four threads on 4 MiB: one chunk a thread", 4 * mib, 4, 0, mib, 4},
      {"four threads on 10 MiB: three chunks a thread", 10 * mib, 4, 0, 873814, 12},
      {"a forced chunk past the largest", 300 * mib, 2, 200 * mib, max_chunk, 5},
  };
  for (const auto& row : rows) {
    pass_options options;
    options.chunk_size = row.chunk_size;
    const chunk_layout l = lay_out_chunks(options, row.threads, row.length);
    EXPECT_EQ(l.windows, window_end(row.length)) << row.name;
    EXPECT_EQ(l.chunk, row.want_chunk) << row.name;
    // Fatal, since the checks below index by this count, and with no chunks `l.chunks - 1` would
    // wrap round.
    ASSERT_EQ(l.chunks, row.want_chunks) << row.name;
    EXPECT_EQ(l.begin(0), 0u) << row.name;
    // No chunk is empty and each ends where the next begins. With the first starting at 0 and the
    // last ending at `windows`, no window is missed or taken twice.
    for (std::size_t c = 0; c < l.chunks; ++c) {
      EXPECT_LT(l.begin(c), l.end(c)) << row.name << ", chunk " << c;
      EXPECT_LE(l.end(c) - l.begin(c), l.chunk) << row.name << ", chunk " << c;
      if (c + 1 < l.chunks) {
        EXPECT_EQ(l.end(c), l.begin(c + 1)) << row.name << ", chunk " << c;
      }
    }
    EXPECT_EQ(l.end(l.chunks - 1), l.windows) << row.name;
    // Whole rounds of chunks are expected only where the layout chose the size for several threads
    // on 1 MiB or more. The five-byte row has two chunks for three threads and would fail this.
    if (row.chunk_size == 0 && row.threads > 1 && row.length >= mib) {
      EXPECT_EQ(l.chunks % row.threads, 0u) << row.name;
      EXPECT_LE(l.chunk, typical_chunk) << row.name;
    }
    EXPECT_GE(l.labels_a_chunk, l.chunk / (label_width + 1)) << row.name;
  }
}

TEST(chunk_layout, window_end_counts_the_windows_past_the_last_byte) {
  EXPECT_EQ(window_end(0), 0u);
  EXPECT_EQ(window_end(4), 0u);
  EXPECT_EQ(window_end(5), 2u);  // the window at 1 runs one byte off the end
  // The last window starts at 996 and its five bytes reach offset 1000, one past the last byte.
  EXPECT_EQ(window_end(1000), 997u);
}

// For each offset of data, the labelled lines that start before it, counted line by line as the
// walk tells them: at the file's start or after a line feed, five bytes before the end, none a
// line feed.
std::vector<std::uint64_t> labelled_lines_before(const std::string& data) {
  std::vector<std::uint64_t> before(data.size() + 1, 0);
  for (std::size_t p = 0; p < data.size(); ++p) {
    const bool starts = p == 0 || data[p - 1] == '\n';
    const bool labelled =
        starts && p + label_width <= data.size() && data.find('\n', p) >= p + label_width;
    before[p + 1] = before[p] + labelled;
  }
  return before;
}

// The bits of a range's lines are sized by what its data can hold: never fewer than the labelled
// lines that start there, however the holes fall (at line starts, inside lines, shorter than a
// label, side by side, over the range's edges), nor more than the lines of a range without
// holes. Files crowded with the shortest labelled lines, their holes zeros, every range of them.
TEST(chunk_layout, the_labels_a_range_can_hold_follow_its_data) {
  std::mt19937_64 rng(7);
  auto pick = [&rng](std::uint64_t n) { return rng() % n; };
  const std::string lines[] = {"ABCDE\n", "\n", "ABCD\n", "ABCDEFG\n"};
  for (int trial = 0; trial < 400; ++trial) {
    std::string data;
    std::vector<byte_range> holes;
    while (data.size() < 150) {
      if (pick(4) == 0) {
        // A hole starts anywhere: the zeros make a line's label where a line starts there.
        const std::size_t len = 1 + pick(pick(2) ? 8 : 40);
        if (!holes.empty() && holes.back().end == data.size() && pick(2)) {
          holes.back().end += len;  // one hole grown rather than two side by side
        } else {
          holes.push_back({data.size(), data.size() + len});
        }
        data.append(len, '\0');
      } else {
        data += pick(3) ? lines[0] : lines[pick(4)];
      }
    }
    const std::vector<std::uint64_t> before = labelled_lines_before(data);
    const std::uint64_t windows = window_end(data.size());
    for (std::uint64_t b = 0; b < windows; ++b) {
      for (std::uint64_t e = b; e <= windows; ++e) {
        const std::uint64_t bound = most_labels_in(&holes, b, e);
        if (bound >= before[e] - before[b] && bound <= most_labels(e - b)) continue;
        FAIL() << "trial " << trial << ", windows [" << b << ", " << e << "): " << bound << " for "
               << before[e] - before[b] << " lines";
      }
    }
  }
  // A great length of little data: the bits follow the data, not the length.
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  const std::vector<byte_range> far = {{600, 64 * gib}, {64 * gib + 600, 128 * gib}};
  const struct {
    const char* name;
    std::uint64_t begin, end, want;
  } rows[] = {
      {"600 bytes, a hole, 600 bytes and a hole", 0, 128 * gib, 200 + 2 + 1},
      {"a range inside a hole", gib, 2 * gib, 0 + 1 + 1},
      {"a range over one hole's end", 64 * gib - 60, 64 * gib + 60, 10 + 1 + 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(most_labels_in(&far, row.begin, row.end), row.want) << row.name;
  }
}

}  // namespace
}  // namespace tagsift::internal
