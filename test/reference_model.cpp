// The reference model of the label pass.
#include "reference_model.h"

#include <cstring>

namespace tagsift::testing {

// Edits its own copy in place, line by line: a label that no later window equals becomes five
// spaces, and one found again shifts right to admit a star. Neither edit removes a newline, so the
// next line is still found afterwards.
reference_result reference_pass(std::string f) {
  reference_result r;
  auto byte = [&f](std::size_t i) {
    return i < f.size() ? static_cast<unsigned char>(f[i]) : 0xFF;
  };
  std::size_t line_start = 0;
  std::uint64_t line_number = 1;
  while (line_start + 5 <= f.size()) {
    unsigned char label_field[6] = {};
    for (std::size_t k = 0; k < 5; ++k) label_field[k] = byte(line_start + k);
    if (!std::memchr(label_field, '\n', 5)) {
      bool unreferenced = true;
      for (std::size_t scan_pos = line_start + 1; unreferenced; ++scan_pos) {
        unsigned char window[6] = {};
        for (std::size_t k = 0; k < 5; ++k) window[k] = byte(scan_pos + k);
        if (std::strcmp(reinterpret_cast<char*>(label_field), reinterpret_cast<char*>(window)) ==
            0) {
          unreferenced = false;
        }
        // Tested after the comparison, so the last window compared holds the file's final four
        // bytes and a 0xFF: a closing "abcd" matches the label "abcd\xFF".
        if (scan_pos + 4 >= f.size()) break;  // the fifth read met the end of the file
      }
      if (unreferenced) {
        f.replace(line_start, 5, "     ");
      } else if (line_start + 5 < f.size() && f[line_start + 5] == '\n') {
        if (r.unfit_stars++ == 0) r.first_unfit_line = line_number;
      } else {
        if (line_start + 5 == f.size()) f.push_back('\0');
        // Copied from the right, so no byte is lost before it moves: "ABCDE:" becomes "*ABCDE".
        for (std::size_t k = 5; k >= 1; --k) f[line_start + k] = f[line_start + k - 1];
        f[line_start] = '*';
      }
    }
    std::size_t lf = f.find('\n', line_start);
    if (lf == std::string::npos) break;
    line_start = lf + 1;
    ++line_number;
  }
  r.text = std::move(f);
  return r;
}

}  // namespace tagsift::testing
