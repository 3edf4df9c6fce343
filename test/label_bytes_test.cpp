// Tests of the byte helpers against naive loops: keys that stop at a zero byte, the line feed
// bits of both forms, and the walk over line starts.
#include "label_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace tagsift::internal {
namespace {

constexpr std::size_t step = 64;  // the bytes of one line feed scan step

// Byte values that word tricks get wrong most easily: neighbours of zero, of the line feed and
// of the high bit.
constexpr std::array<unsigned char, 10> edge_bytes = {0x01, 0x02, 0x09, 0x0A, 0x0B,
                                                      0x7F, 0x80, 0x81, 0x8A, 0xFF};

unsigned char random_byte(std::mt19937_64& rng) {
  return rng() % 2 ? edge_bytes[rng() % edge_bytes.size()] : static_cast<unsigned char>(rng());
}

// The five bytes at p, as the zero-terminated string they are compared as.
std::array<char, label_width + 1> as_string(const unsigned char* p) {
  std::array<char, label_width + 1> s{};
  std::memcpy(s.data(), p, label_width);
  return s;
}

TEST(label_bytes, key_stops_at_the_first_zero_byte) {
  constexpr int fills = 40;  // nonzero fillings for each placement of zero bytes
  std::mt19937_64 rng(3);
  std::vector<std::array<unsigned char, 8>> words;
  for (unsigned zeros = 0; zeros < (1u << label_width); ++zeros) {
    for (int f = 0; f < fills; ++f) {
      std::array<unsigned char, 8> w;
      for (unsigned char& b : w) b = random_byte(rng);
      for (std::size_t k = 0; k < label_width; ++k) {
        if (zeros >> k & 1) {
          w[k] = 0;
        } else if (w[k] == 0) {
          w[k] = 1;
        }
      }
      words.push_back(w);
    }
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const unsigned char* p = words[i].data();
    label_key naive = 0;
    for (std::size_t k = 0; k < label_width && p[k] != 0; ++k) naive |= label_key{p[k]} << (8 * k);
    ASSERT_EQ(key_at<true>(p), naive) << "word " << i;
    if (std::memchr(p, 0, label_width) == nullptr) {
      ASSERT_EQ(key_at<false>(p), naive) << "word " << i;
    }
  }
  // Keys are equal exactly when the strings compare equal; pairs of one placement of zeros and
  // of neighbouring placements meet often enough to be equal.
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t j = i; j < words.size() && j < i + 2 * fills; ++j) {
      const bool equal =
          std::strcmp(as_string(words[i].data()).data(), as_string(words[j].data()).data()) == 0;
      ASSERT_EQ(key_at<true>(words[i].data()) == key_at<true>(words[j].data()), equal)
          << "words " << i << " and " << j;
    }
  }
}

template <bool vector>
void expect_line_feed_bits_of_random_steps() {
  constexpr int steps = 20000;
  std::mt19937_64 rng(vector ? 5 : 6);
  alignas(64) std::array<unsigned char, step + 1> buf;
  for (int s = 0; s < steps; ++s) {
    // Misaligned as often as not, and dense in line feeds now and then.
    unsigned char* p = buf.data() + s % 2;
    const unsigned density = 1 + static_cast<unsigned>(rng() % 4);
    for (std::size_t i = 0; i < step; ++i) p[i] = rng() % density ? random_byte(rng) : line_feed;
    std::uint64_t naive = 0;
    for (std::size_t i = 0; i < step; ++i) naive |= std::uint64_t{p[i] == line_feed} << i;
    ASSERT_EQ(line_feed_bits<vector>(p), naive)
        << (vector ? "vector" : "portable") << " step " << s;
  }
}

TEST(label_bytes, line_feed_bits_portable) { expect_line_feed_bits_of_random_steps<false>(); }
TEST(label_bytes, line_feed_bits_vector) { expect_line_feed_bits_of_random_steps<true>(); }

template <bool vector>
void expect_each_line_start() {
  constexpr std::size_t longest = 4 * step + 3;
  std::mt19937_64 rng(vector ? 7 : 8);
  // Room for the reads up to the length rounded up to a step; line feeds past the length too.
  std::vector<unsigned char> buf(longest + step);
  for (std::size_t len = 0; len <= longest; ++len) {
    for (unsigned char& b : buf) b = rng() % 5 ? static_cast<unsigned char>('a') : line_feed;
    std::vector<std::size_t> naive;
    for (std::size_t i = 1; i <= len; ++i) {
      if (buf[i - 1] == line_feed) naive.push_back(i);
    }
    std::vector<std::size_t> seen;
    EXPECT_TRUE(each_line_start<vector>(buf.data(), len,
                                        [&](std::size_t i) {
                                          seen.push_back(i);
                                          return true;
                                        }))
        << "length " << len;
    ASSERT_EQ(seen, naive) << (vector ? "vector" : "portable") << ", length " << len;
    // Told to stop at each start in turn: nothing after it is visited.
    for (std::size_t stop = 0; stop < naive.size(); ++stop) {
      std::vector<std::size_t> until;
      EXPECT_FALSE(each_line_start<vector>(buf.data(), len, [&](std::size_t i) {
        until.push_back(i);
        return until.size() <= stop;
      }));
      ASSERT_EQ(until, std::vector<std::size_t>(naive.begin(), naive.begin() + stop + 1))
          << (vector ? "vector" : "portable") << ", length " << len << ", stop " << stop;
    }
  }
}

TEST(label_bytes, each_line_start_portable) { expect_each_line_start<false>(); }
TEST(label_bytes, each_line_start_vector) { expect_each_line_start<true>(); }

}  // namespace
}  // namespace tagsift::internal
