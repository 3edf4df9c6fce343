// Listings for the tests whose result is known by construction, so that a pass over megabytes
// can be checked without the quadratic reference model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "file_io.h"
#include "label_bytes.h"

namespace tagsift::testing {

// A sparse file for the tests of holes: each piece's text, then a hole of its length of zero
// bytes.
struct piece {
  std::string text;
  std::size_t hole = 0;
};
struct sparse_text {
  std::string data;
  std::vector<byte_range> holes;  // in file order, as file_io::holes gives them
};
sparse_text sparse_of(std::initializer_list<piece> pieces);

// text, filled up to `len` bytes with x.
std::string padded(std::string text, std::size_t len);

// A file and what the pass must make of it.
struct listing {
  std::string input;
  std::string want;
  std::uint64_t unfit_stars = 0;       // labels that earn the star form with no room for it
  std::uint64_t first_unfit_line = 0;  // and the 1-based line of the first
};

// A distinct label of capital letters for every i below 26^5, near numbers spread apart.
std::string numbered_label(std::size_t i);
// numbered_label(i) written over the label_width bytes at `at`, for listings built in place.
void put_numbered_label(std::size_t i, char* at);

// The key of a label given as its bytes (label_width of them, fewer read as ending at a zero
// byte), as the pass makes it from the bytes of a window.
internal::label_key key_of_text(const std::string& label);

// `count` lines of distinct labels, each naming the label of the line `distance` before it, so
// that `distance` labels wait at once and the last `distance` are never named. Spaces and line
// feeds keep every window off a label but those of the fields, so the result is plain.
listing named_later(std::size_t count, std::size_t distance);

// `count` lines of distinct labels, every `every`th naming the label `back` lines before it, the
// others naming none: on chunks of a few lines, some chunk walks hand their labels on in order,
// some take the table in their first block and some go back to their start for it.
listing now_and_then_named(std::size_t count, std::size_t every, std::size_t back);

// About `bytes` of lines of many kinds, drawn from `seed`: labels new, again or ending at a zero
// byte, named near, far, on their own line or never; lines with no room for the star form,
// carriage returns and short lines. Many labels wait far and many to the end of the file.
listing mixed_listing(std::size_t bytes, std::uint64_t seed);

}  // namespace tagsift::testing
