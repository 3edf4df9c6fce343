// Escaping of text for a terminal.
#include "shown_text.h"

namespace tagsift {
namespace {

// The code points that change how a terminal lays out the text around them while showing
// nothing themselves: the Arabic letter mark, the zero-width space, joiners and direction marks,
// the embeddings and overrides, the isolates, and the byte order mark (a zero-width no-break
// space).
constexpr struct {
  char32_t first, last;
} reordering[] = {
    {0x061C, 0x061C}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2066, 0x2069}, {0xFEFF, 0xFEFF},
};

// The code point of a valid sequence of len bytes at s.
char32_t code_point(const unsigned char* s, std::size_t len) {
  constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = s[0] & lead_bits[len];
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (s[i] & 0x3F);
  return cp;
}

}  // namespace

std::size_t printable_length(const unsigned char* s) {
  const unsigned c = s[0];
  if (c >= 0x20 && c < 0x7F) return 1;
  // C0, DEL, C1 bytes, continuations, overlong leads, and leads past U+10FFFF.
  if (c < 0xC2 || c > 0xF4) return 0;
  const std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  for (std::size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;  // the zero that ends the text fails here too
  }
  const unsigned next = s[1];
  if (c == 0xC2 && next < 0xA0) return 0;   // U+0080 to U+009F, the C1 controls
  if (c == 0xE0 && next < 0xA0) return 0;   // overlong
  if (c == 0xED && next >= 0xA0) return 0;  // surrogates
  if (c == 0xF0 && next < 0x90) return 0;   // overlong
  if (c == 0xF4 && next >= 0x90) return 0;  // past U+10FFFF
  const char32_t cp = code_point(s, len);
  for (const auto& r : reordering) {
    if (cp >= r.first && cp <= r.last) return 0;
  }
  return len;
}

void put_shown(std::FILE* to, const char* text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  while (*s != 0) {
    const std::size_t len = printable_length(s);
    if (len != 0 && *s != '\\') {
      std::fwrite(s, 1, len, to);
      s += len;
      continue;
    }
    constexpr char named_from_7[] = "abtnvfr";  // \a is 7, \r is 13
    if (*s == '\\') {
      std::fputs("\\\\", to);
    } else if (*s >= 7 && *s <= 13) {
      std::fprintf(to, "\\%c", named_from_7[*s - 7]);
    } else if (*s == 0x1B) {
      std::fputs("\\e", to);
    } else {
      std::fprintf(to, "\\x%02x", *s);
    }
    ++s;
  }
}

}  // namespace tagsift
