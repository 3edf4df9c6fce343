// Tests of a line's form, byte by byte: the star form over the byte after the label, the blank
// form, a label whose line feed leaves no room for the star, and the label that ends the file.
#include "line_form.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tagsift::internal {
namespace {

std::uint64_t word_of(const std::string& bytes) {
  unsigned char b[8] = {};
  std::memcpy(b, bytes.data(), 8);
  return load_le(b);
}

std::string bytes_of(std::uint64_t word) {
  unsigned char b[8];
  store_le(b, word);
  return std::string(reinterpret_cast<const char*>(b), 8);
}

TEST(line_form, each_form_byte_by_byte) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string line;  // the first eight bytes
    bool starred, ends_file;
    std::string want;
    bool unfit;
  } rows[] = {
      {"starred: the byte after the label gives way", "AAAAA go", true, false, "*AAAAAgo", false},
      {"blanked: the byte after the label stays", "AAAAA go", false, false, "      go", false},
      {"starred, a carriage return after the label", "AAAAA\r\nB", true, false, "*AAAAA\nB", false},
      {"starred, its line feed right after the label", "AAAAA\nBB", true, false, "AAAAA\nBB", true},
      {"blanked, its line feed right after the label", "AAAAA\nBB", false, false, "     \nBB",
       false},
      {"starred, a zero byte inside the label", "AB\0CD xy"s, true, false, "*AB\0CDxy"s, false},
      {"starred, its label ends the file: the fifth byte lies past it", "AAAAB\xEE\xEE\xEE", true,
       true, "*AAAA\xEE\xEE\xEE", false},
      {"blanked, its label ends the file", "AAAAB\xEE\xEE\xEE", false, true, "     \xEE\xEE\xEE",
       false},
  };
  for (const auto& row : rows) {
    const line_form got = form_of(word_of(row.line), row.starred, row.ends_file);
    EXPECT_EQ(bytes_of(got.word), row.want) << row.name;
    EXPECT_EQ(got.unfit, row.unfit) << row.name;
  }
}

}  // namespace
}  // namespace tagsift::internal
