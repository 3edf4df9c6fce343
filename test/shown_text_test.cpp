// Tests of text as shown on standard error: which bytes reach the terminal as they are, and the
// escapes of the others.
#include "shown_text.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <string>

namespace tagsift {
namespace {

// Checks put_shown by catching what it prints in memory and comparing that with the wanted text,
// byte for byte. The helper opens a memory stream, prints the text to it and returns a copy of
// what arrived, and the table gives the typed bytes beside their shown form. The text goes in as a
// C string, so a typed row cannot hold a NUL byte.
std::string shown(const std::string& text) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  EXPECT_NE(f, nullptr);
  // EXPECT_NE records the failure but does not end the function, so the null stream must be turned
  // away here.
  if (!f) return "";
  put_shown(f, text.c_str());
  // Closing flushes the stream and settles data and size, so it has to come before they are read.
  std::fclose(f);
  std::string out(data, size);
  // The buffer of open_memstream belongs to the caller and outlives the stream.
  std::free(data);
  return out;
}

// Escapes go byte by byte: a sequence that is malformed, or whose code point is not to be shown,
// yields one escape for each of its bytes. In the row cut short by a plain byte, e2 and 82 are
// escaped and the z after them stays. The overlong rows spell a character in more bytes than it
// needs, as e0 80 9b does for 0x1B, and must not pass as text. The rows of kept neighbours hold
// the edges of the escaped ranges: U+200A and U+2010 stay, while U+200B to U+200F do not.
TEST(shown_text, escapes_every_byte_a_terminal_would_act_on) {
  const struct {
    const char* name;
    std::string typed, want;
  } rows[] = {
      {"plain text", "ab c~", "ab c~"},
      {"escape and line feed", "\x1b[31mred\nx", "\\e[31mred\\nx"},
      {"every named escape, in order", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"vertical tab and form feed apart", "x\vy\fz", "x\\vy\\fz"},
      {"other C0 controls and delete", "\x01\x06\x0e\x1f\x7f", "\\x01\\x06\\x0e\\x1f\\x7f"},
      {"a backslash doubled", "a\\b", "a\\\\b"},
      {"C1 byte alone and as a code point", "\x9b\xc2\x9b", "\\x9b\\xc2\\x9b"},
      {"UTF-8 kept: two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"the first and last code points kept", "\xc2\xa0\xf4\x8f\xbf\xbf",
       "\xc2\xa0\xf4\x8f\xbf\xbf"},
      {"overlong NUL", "\xc0\x80", "\\xc0\\x80"},
      {"overlong DEL", "\xc1\xbf", "\\xc1\\xbf"},
      {"overlong C1 control in three bytes", "\xe0\x82\x80", "\\xe0\\x82\\x80"},
      {"overlong escape in three bytes", "\xe0\x80\x9b", "\\xe0\\x80\\x9b"},
      {"overlong in four bytes", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"a lead past U+10FFFF", "\xf5\x80", "\\xf5\\x80"},
      {"a sequence cut short by the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"a sequence cut short by a plain byte", "\xe2\x82z", "\\xe2\\x82z"},
      {"right-to-left override", "abc\xe2\x80\xaetxt.exe", "abc\\xe2\\x80\\xaetxt.exe"},
      {"the embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
      {"the isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
      {"zero-width space, joiners and marks",
       "\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f",
       "\\xe2\\x80\\x8b\\xe2\\x80\\x8c\\xe2\\x80\\x8d\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
      {"Arabic letter mark", "\xd8\x9c", "\\xd8\\x9c"},
      {"byte order mark", "\xef\xbb\xbf", "\\xef\\xbb\\xbf"},
      {"the neighbours of the escaped ranges kept",
       "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe",
       "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe"},
  };
  for (const auto& row : rows) {
    // The row's name is printed on failure, since the bytes alone would not tell which case broke.
    EXPECT_EQ(shown(row.typed), row.want) << row.name;
  }
}

}  // namespace
}  // namespace tagsift
