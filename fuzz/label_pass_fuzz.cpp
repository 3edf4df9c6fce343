// Fuzz target: the label pass on arbitrary bytes must give what the reference model gives.
// Three option bytes come first, so that block edges, further passes, chunk edges and rounds
// are reached on small inputs. The first: block size 64 + (bits 0-5), bit 6 vector code, bit 7
// listing mode; bits 0-5 modulo 3 also pick whether the threaded screen's filters are built as
// its sample says, always or never. The second: table bound (1 + bits 0-4) << bits 5-7, from 1 to
// 4096. The third: bits 0-1 the threads (0: one walk over the whole file; else that many threads
// over chunks of 5 + 3 * (bits 2-4) windows, or 200 when those bits are all set, so that a chunk
// spans blocks), bits 5-7 a row of the round's limits: the labels a round may gather, the labels a
// partition of its union may hold and the bits of a line reference in its 8-byte entries (0: no
// limit), so that small files take rounds, narrow inside one partition and reach the 16-byte
// entries. In listing mode the rest is read two bytes at a time, each pair a label of a pool of
// 4096 or a raw byte, so that short inputs reach hundreds of distinct labels. The last 1024 labels
// of the pool all fall in one partition of the union, so that short inputs fill a partition to
// its room and rounds narrow inside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "label_pass.h"
#include "reference_model.h"
#include "test_doubles.h"
#include "test_files.h"
#include "union_region.h"

namespace {

constexpr std::size_t option_bytes = 3;
constexpr std::uint8_t block_bits = 0x3F;
constexpr std::uint8_t vector_bit = 0x40;
constexpr std::uint8_t listing_bit = 0x80;
constexpr std::uint8_t bound_bits = 0x1F;
constexpr unsigned bound_shift = 5;
constexpr std::uint8_t thread_bits = 0x03;
constexpr unsigned chunk_shift = 2;
constexpr std::uint8_t chunk_bits = 0x07;
// A chunk of more windows than the largest block: its walk may go back to its start.
constexpr std::uint64_t chunk_of_blocks = 200;
constexpr unsigned round_shift = 5;
struct round_limits {
  std::uint64_t round_labels, partition_labels;
  unsigned line_ref_bits;
};
constexpr round_limits round_rows[8] = {{0, 0, 0}, {0, 2, 0},  {0, 0, 4},   {0, 1, 6},
                                        {8, 0, 0}, {32, 0, 5}, {128, 3, 0}, {512, 0, 0}};

// What follows a label or a raw byte in listing mode, picked by three bits of its pair.
const char* const separators[8] = {"", "", " ", " ", "\n", "\n", "\r\n", " x\n"};

// Pool label i: letters from its twelve bits, the fifth one mixing them, so that labels that
// share bytes are common and equal ones are not.
std::string pool_label(unsigned i) {
  std::string label;
  for (unsigned shift = 0; shift < 12; shift += 3)
    label += static_cast<char>('A' + (i >> shift & 7));
  label += static_cast<char>('a' + (i * 0x9E5u >> 7) % 16);
  return label;
}

// The labels whose keys fall in one region partition of the union, in the order of their tags.
constexpr unsigned crowded_labels = 1024;
constexpr unsigned crowded_partition = 0x2A5u << tagsift::internal::split_bits;
const std::vector<std::string>& crowded() {
  static const std::vector<std::string> labels = [] {
    using namespace tagsift::internal;
    std::vector<std::string> out;
    for (std::uint64_t tag = 0x123456; out.size() < crowded_labels; tag += 0x101) {
      const label_key key = key_of_tag(crowded_partition, tag);
      if (region_partition_of(filter_hash::of(key), tag) != crowded_partition) continue;
      std::string label(tagsift::label_width, ' ');
      for (std::size_t k = 0; k < label.size(); ++k) label[k] = static_cast<char>(key >> (8 * k));
      if (label.find('\0') == std::string::npos && label.find('\n') == std::string::npos) {
        out.push_back(label);
      }
    }
    return out;
  }();
  return labels;
}

std::string any_label(unsigned i) {
  constexpr unsigned first_crowded = 4096 - crowded_labels;
  return i < first_crowded ? pool_label(i) : crowded()[i - first_crowded];
}

// Each pair: bit 15 set, a pool label (bits 0-11) then separator bits 12-14; clear, the raw byte
// of bits 0-7 then separator bits 8-10.
std::string listing(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t k = 0; k + 1 < size; k += 2) {
    const unsigned pair = static_cast<unsigned>(data[k]) << 8 | data[k + 1];
    if (pair & 0x8000) {
      out += any_label(pair & 0xFFF);
      out += separators[pair >> 12 & 7];
    } else {
      out += static_cast<char>(pair & 0xFF);
      out += separators[pair >> 8 & 7];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < option_bytes) return 0;
  tagsift::pass_options options;
  options.block_size = 64 + (data[0] & block_bits);
  options.vector_code = (data[0] & vector_bit) != 0;
  constexpr tagsift::screen_filters filter_choices[3] = {tagsift::screen_filters::by_sample,
                                                         tagsift::screen_filters::built,
                                                         tagsift::screen_filters::skipped};
  options.union_filters = filter_choices[(data[0] & block_bits) % 3];
  options.max_pending = std::size_t{1u + (data[1] & bound_bits)} << (data[1] >> bound_shift);
  if (const unsigned threads = data[2] & thread_bits; threads != 0) {
    options.threads = threads;
    const unsigned chunk = data[2] >> chunk_shift & chunk_bits;
    options.chunk_size = chunk == chunk_bits ? chunk_of_blocks : 5 + 3 * chunk;
    const round_limits& row = round_rows[data[2] >> round_shift];
    options.round_labels = row.round_labels;
    options.partition_labels = row.partition_labels;
    options.line_ref_bits = row.line_ref_bits;
  } else {
    options.threads = 1;
  }
  const std::uint8_t* body = data + option_bytes;
  const std::size_t body_size = size - option_bytes;
  const std::string input = (data[0] & listing_bit)
                                ? listing(body, body_size)
                                : std::string(reinterpret_cast<const char*>(body), body_size);

  tagsift::testing::memory_file file(input);
  tagsift::write_report report;
  if (tagsift::label_pass(file, options, &report) != 0) std::abort();
  const tagsift::testing::reference_result want = tagsift::testing::reference_pass(input);
  if (file.data != want.text || report.unfit_stars != want.unfit_stars ||
      report.first_unfit_line != want.first_unfit_line) {
    std::fprintf(stderr, "label pass differs from the reference model: %s\n",
                 tagsift::testing::describe_options(options).c_str());
    std::abort();
  }
  return 0;
}
