// Tests of the window screen: the AVX2 screen, which screens each window's bytes by position
// first, passes every window that names a held key, zero bytes and the last window's 0xFF
// padding included, and passes no window that the portable screen does not.
#include "window_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "listings.h"
#include "walker.h"

namespace tagsift::internal {
namespace {

using namespace std::string_literals;
using testing::key_of_text;

std::vector<std::size_t> screened(const std::string& block, const filter_view& view, bool zeros,
                                  bool vector) {
  std::vector<unsigned char> buf(block.begin(), block.end());
  buf.resize(block.size() + window_slack, past_end);  // as read_windows pads past the file's end
  std::vector<std::uint64_t> no_starts(block.size() / 64 + 2);
  std::vector<std::uint32_t> out(block.size() + 8);
  const std::size_t count = zeros ? screen_windows<true>(buf.data(), block.size(), view,
                                                         no_starts.data(), out.data(), vector)
                                  : screen_windows<false>(buf.data(), block.size(), view,
                                                          no_starts.data(), out.data(), vector);
  std::vector<std::size_t> offsets;
  for (std::size_t c = 0; c < count; ++c) offsets.push_back(out[c] & offset_bits);
  return offsets;
}

TEST(window_screen, passes_every_window_that_names_a_held_key) {
#ifndef TAGSIFT_AVX2
  GTEST_SKIP() << "no vector screen on this machine";
#else
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  const std::vector<std::string> labels = {"AB\0CD"s, "\0QRST"s, "ABCD\xFF",
                                           "WXYZQ",   "A\rB\rA", "L0001"};
  key_filter filter;
  ASSERT_TRUE(filter.init(system_memory(), labels.size()));
  std::set<label_key> keys;
  // The filter's bits, and the byte sets of all five positions, as the union screen has them.
  filter_view view = filter.view();
  view.positions = label_width;
  for (const std::string& l : labels) {
    filter.add(key_of_text(l));
    keys.insert(key_of_text(l));
    const label_key key = key_of_text(l);
    add_key_bytes(
        1, [key](std::size_t) { return key; }, &view.position_bytes);
  }
  // Windows that name the keys in every way: after a zero byte anything, a hole of zero bytes,
  // a zero byte and a line feed, and the last window of the block running into the padding.
  const std::string pieces[] = {"AB\0zz"s,    "\0\0\0\0\0\0\0"s, "\0\n"s, "WXYZQ",
                                " A\rB\rA\n", "L0001 x L0002\n", "ABCD"};
  std::mt19937_64 rng(5);
  for (int round = 0; round < 400; ++round) {
    std::string block;
    const bool with_zeros = round % 2 == 0;
    while (block.size() < 64 + rng() % 300) {
      if (rng() % 3 == 0) {
        const std::string& piece = pieces[rng() % std::size(pieces)];
        if (with_zeros || piece.find('\0') == std::string::npos) block += piece;
      } else {
        block += "ABCDLQWXYZ \n\r01\xFF"[rng() % 16];
      }
    }
    if (round % 4 == 1) block += "ABCD";  // its last window reads 0xFF past the block
    const bool zeros = block.find('\0') != std::string::npos;
    const std::vector<std::size_t> vector = screened(block, view, zeros, true);
    const std::vector<std::size_t> portable = screened(block, view, zeros, false);
    for (std::size_t p = 0; p + label_width <= block.size() + label_width - 1; ++p) {
      std::string window = block.substr(p, label_width);
      window.resize(label_width, '\xFF');
      if (keys.count(key_of_text(window)) == 0) continue;
      EXPECT_TRUE(std::binary_search(vector.begin(), vector.end(), p))
          << "round " << round << ": the window at " << p << " names a key";
    }
    EXPECT_TRUE(std::includes(portable.begin(), portable.end(), vector.begin(), vector.end()))
        << "round " << round;
  }
#endif
}

TEST(window_screen, line_start_bits_mark_each_offset_after_a_line_feed) {
#ifndef TAGSIFT_AVX2
  GTEST_SKIP() << "no vector screen on this machine";
#else
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  // A block of `len` dots with line feeds at the given offsets.
  auto block_of = [](std::size_t len, std::initializer_list<std::size_t> feeds) {
    std::string out(len, '.');
    for (std::size_t f : feeds) out[f] = '\n';
    return out;
  };
  const struct {
    const char* name;
    std::string block;
    bool at_line_start;
  } rows[] = {
      {"no line feed, at a line start", block_of(200, {}), true},
      {"no line feed, inside a line", block_of(200, {}), false},
      {"line feeds about a word's edge", block_of(192, {0, 62, 63, 64, 127, 128}), false},
      {"a short block ending in a line feed", block_of(70, {5, 69}), true},
      {"a block of one line feed", block_of(1, {0}), false},
      {"a block of 64 ending in a line feed", block_of(64, {63}), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t len = row.block.size();
    std::vector<unsigned char> buf(row.block.begin(), row.block.end());
    buf.resize(len + window_slack, line_feed);  // what lies past the block must not count
    std::vector<std::uint64_t> bits(len / 64 + 2);
    bool at_line_start = row.at_line_start;
    line_start_bits_avx2(buf.data(), len, &at_line_start, bits.data());
    for (std::size_t i = 0; i < len; ++i) {
      const bool want = i == 0 ? row.at_line_start : row.block[i - 1] == '\n';
      EXPECT_EQ((bits[i >> 6] >> (i & 63)) & 1, want) << "offset " << i;
    }
    EXPECT_EQ(at_line_start, row.block.back() == '\n');
  }
#endif
}

}  // namespace
}  // namespace tagsift::internal
