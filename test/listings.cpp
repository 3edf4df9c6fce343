// Listings whose result is known by construction.
#include "listings.h"

#include <cstdint>

#include "label_pass.h"

namespace tagsift::testing {

std::string numbered_label(std::size_t i) {
  constexpr std::uint64_t labels = 11881376;  // 26^5
  constexpr std::uint64_t spread = 7368787;   // prime to 26^5, so i -> i * spread is one to one
  std::uint64_t v = i * spread % labels;
  std::string label(label_width, 'A');
  for (char& c : label) {
    c = static_cast<char>('A' + v % 26);
    v /= 26;
  }
  return label;
}

listing named_later(std::size_t count, std::size_t distance) {
  listing out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string label = numbered_label(i);
    const std::string named = i >= distance ? numbered_label(i - distance) : "-";
    out.input += label + " " + named + "\n";
    out.want +=
        (i + distance < count ? "*" + label : std::string(label_width + 1, ' ')) + named + "\n";
  }
  return out;
}

}  // namespace tagsift::testing
