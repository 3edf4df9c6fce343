// A plain reference model of the label pass, for the tests and the fuzz target to check the real
// one against.
#pragma once

#include <cstdint>
#include <string>

namespace tagsift::testing {

struct reference_result {
  std::string text;
  std::uint64_t unfit_stars = 0;
  std::uint64_t first_unfit_line = 0;
};

// The pass done the slow, obvious way: for every line, the windows after its first byte read
// again one by one and compared with its label as zero-terminated strings, until one is equal.
// Quadratic in the file's length: for files of up to a few hundred KiB.
reference_result reference_pass(std::string file);

}  // namespace tagsift::testing
