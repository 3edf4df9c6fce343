// Listings for the tests whose result is known by construction, so that a pass over megabytes
// can be checked without the quadratic reference model.
#pragma once

#include <cstddef>
#include <string>

namespace tagsift::testing {

// A file and what the pass must make of it.
struct listing {
  std::string input;
  std::string want;
};

// A distinct label of capital letters for every i below 26^5, near numbers spread apart.
std::string numbered_label(std::size_t i);

// `count` lines of distinct labels, each naming the label of the line `distance` before it, so
// that `distance` labels wait at once and the last `distance` are never named. Spaces and line
// feeds keep every window off a label but those of the fields, so the result is plain.
listing named_later(std::size_t count, std::size_t distance);

}  // namespace tagsift::testing
