// The form the writing phase gives one labelled line, made on the line's first eight bytes taken
// as a word (byte 0 lowest) and picked without a branch on the form: the star form, the blank
// form, a star form with no room (the line feed right after the label), and the star form of a
// label that ends the file, which grows it by one byte. Tested by line_form_test.cpp, byte by
// byte.
#pragma once

#include <cstdint>

#include "label_bytes.h"

namespace tagsift::internal {

struct line_form {
  std::uint64_t word;  // the line's first eight bytes as they are to be written
  bool unfit;          // it earned the star form but had no room for it, and is left as it was
};

// The form of a line whose first eight bytes are `word` (those past the file's end are any),
// starred or blanked as the plan says. `ends_file`: its label is the file's last five bytes, so
// the star form's last byte lies past the end, where the writing puts it first.
inline line_form form_of(std::uint64_t word, bool starred, bool ends_file) {
  const std::uint64_t shifted = word << 8 | star;
  std::uint64_t form =
      starred ? (word & ~star_mask) | (shifted & star_mask) : (word & ~key_mask) | blank_key;
  bool unfit = false;
  // Rare, so tested in one branch.
  if (starred & (ends_file | ((word >> (8 * label_width) & 0xFF) == line_feed))) {
    if (ends_file) {
      form = (word & ~key_mask) | (shifted & key_mask);
    } else {
      form = word;
      unfit = true;
    }
  }
  return {form, unfit};
}

}  // namespace tagsift::internal
