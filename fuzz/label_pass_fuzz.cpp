// Fuzz target: the label pass on arbitrary bytes must give what the reference model gives.
// The first byte picks the block size and the table bound, so that block edges and further
// passes are reached on small inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "label_pass.h"
#include "test_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tagsift::pass_options options;
  options.block_size = 64 + (data[0] & 0x3F);
  options.max_pending = 1 + (data[0] >> 6);
  options.vector_code = (data[0] & 0x20) != 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  tagsift::testing::memory_file file(input);
  tagsift::write_report report;
  if (tagsift::label_pass(file, options, &report) != 0) std::abort();
  const tagsift::testing::reference_result want = tagsift::testing::reference_pass(input);
  if (file.data != want.text || report.unfit_stars != want.unfit_stars ||
      report.first_unfit_line != want.first_unfit_line) {
    std::fprintf(stderr, "label pass differs from the reference model\n");
    std::abort();
  }
  return 0;
}
