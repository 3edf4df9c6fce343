// Writes synthetic listings for the benchmark, the same bytes for the same options.
//
//   gen_listing --kind KIND --size BYTES [--pool N] [--seed S] [--crlf] OUT
//
// Kinds: typical (labels from a pool, operands naming pool labels half the time), distinct
// (every label different and never named again), distinct-lines (lines of nothing but a
// distinct label: six bytes each), same (every line the same label), oneline (no line feed at
// all), empty, lf (only line feeds), short (lines of one to four bytes), sparse (one labelled
// line, a hole up to the last two labelled lines, which star the first: the hole takes no disk),
// one-partition (six-byte lines of distinct labels whose hashes all share their top bits, so that
// they fall in one hash partition of the threaded stage).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "key_filter.h"

namespace {

// splitmix64: small, fast and the same everywhere.
struct rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

constexpr char base36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Pool label number i: "L" and four base-36 digits, spread so that neighbours differ early.
void pool_label(std::uint64_t i, char* out) {
  std::uint64_t v = (i * 0x2545F491ull) % (36ull * 36 * 36 * 36);
  out[0] = 'L';
  for (int k = 4; k >= 1; --k, v /= 36) out[k] = base36[v % 36];
}

// Label number i of a listing whose labels all differ: a letter and four base-36 digits.
void distinct_label(std::uint64_t i, char* out) {
  out[0] = static_cast<char>('A' + (i / (36ull * 36 * 36 * 36)) % 26);
  for (int k = 4; k >= 1; --k, i /= 36) out[k] = base36[i % 36];
}

// Label number i of up to 64^5 that all differ, in five digits of a 64-letter alphabet.
void wide_label(std::uint64_t i, char* out) {
  static constexpr char digits[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$";
  for (int k = 4; k >= 0; --k, i /= 64) out[k] = digits[i % 64];
}

// The inverse of an odd number modulo 2^32, by Newton's iteration (each step doubles the good
// bits).
constexpr std::uint32_t inverse_of(std::uint32_t k) {
  std::uint32_t x = k;
  for (int i = 0; i < 5; ++i) x *= 2 - k * x;
  return x;
}

// Labels whose filter hash has its top `shared_bits` bits clear: the hash is a bijection of the
// first four bytes once the fifth is known, so each hash of the range, with a fifth byte, gives
// one label back. 10 bits put every label in one partition whether the stage splits the hashes
// into 64 partitions or 1024. Labels with a zero byte or a line feed are passed over: the one
// would shorten the comparison, the other would end the line.
class one_partition_labels {
 public:
  static constexpr unsigned shared_bits = 10;

  void next(char* out) {
    using tagsift::internal::filter_hash;
    for (;;) {
      const std::uint32_t fifth = fifths[fifth_];
      // The hashes in an order that spreads them over the range, each once per fifth byte.
      const std::uint32_t h = static_cast<std::uint32_t>(hash_ * spread_step) & (range - 1);
      if (++hash_ == range) {
        hash_ = 0;
        fifth_ = (fifth_ + 1) % (sizeof fifths - 1);
      }
      const std::uint32_t low = (h ^ fifth * filter_hash::k_high) * inverse_k_low;
      const unsigned char bytes[5] = {
          static_cast<unsigned char>(low), static_cast<unsigned char>(low >> 8),
          static_cast<unsigned char>(low >> 16), static_cast<unsigned char>(low >> 24),
          static_cast<unsigned char>(fifth)};
      if (std::memchr(bytes, 0, 5) || std::memchr(bytes, '\n', 5)) continue;
      std::memcpy(out, bytes, 5);
      return;
    }
  }

 private:
  static constexpr std::uint32_t range = std::uint32_t{1} << (32 - shared_bits);
  static constexpr std::uint32_t spread_step = 0x9E3779B9u;  // odd: a permutation of the range
  static constexpr std::uint32_t inverse_k_low = inverse_of(tagsift::internal::filter_hash::k_low);
  static_assert(inverse_k_low * tagsift::internal::filter_hash::k_low == 1);
  static constexpr char fifths[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint32_t hash_ = 0;
  unsigned fifth_ = 0;
};

const char* const opcodes[] = {"MOVE", "LOAD", "STOR", "JUMP", "CALL", "ADDI", "CMPR", "BNEQ"};

// The sparse listing: its first line, then a hole of zero bytes ended by the line feed that
// opens its last two lines. Returns 0, or 1 after saying why it could not be written.
int write_sparse(std::FILE* out, const char* path, std::uint64_t size) {
  static constexpr char head[] = "ALPHA  load  #1\n";
  static constexpr char tail[] = "\nBRAVO  go  ALPHA\nALPHA  last\n";
  const std::uint64_t head_size = sizeof head - 1, tail_size = sizeof tail - 1;
  if (size < head_size + tail_size) {
    std::fprintf(stderr, "%s: a sparse listing takes at least %llu bytes\n", path,
                 static_cast<unsigned long long>(head_size + tail_size));
    return 1;
  }
  const int fd = fileno(out);
  if (pwrite(fd, head, head_size, 0) != static_cast<ssize_t>(head_size) ||
      ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      pwrite(fd, tail, tail_size, static_cast<off_t>(size - tail_size)) !=
          static_cast<ssize_t>(tail_size)) {
    std::perror(path);
    return 1;
  }
  return 0;
}

int usage() {
  std::fputs("usage: gen_listing --kind KIND --size BYTES [--pool N] [--seed S] [--crlf] OUT\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind = "typical", out_path;
  std::uint64_t size = 1 << 20, pool = 200000, seed = 1;
  bool crlf = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--kind") {
      const char* v = value();
      if (!v) return usage();
      kind = v;
    } else if (a == "--size" || a == "--pool" || a == "--seed") {
      const char* v = value();
      if (!v) return usage();
      std::uint64_t n = std::strtoull(v, nullptr, 10);
      (a == "--size" ? size : a == "--pool" ? pool : seed) = n;
    } else if (a == "--crlf") {
      crlf = true;
    } else if (out_path.empty() && a[0] != '-') {
      out_path = a;
    } else {
      return usage();
    }
  }
  if (out_path.empty() || pool == 0) return usage();
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (!out) {
    std::perror(out_path.c_str());
    return 1;
  }
  if (kind == "sparse") {
    const int failed = write_sparse(out, out_path.c_str(), size);
    if (std::fclose(out) != 0 && failed == 0) {
      std::perror(out_path.c_str());
      return 1;
    }
    return failed;
  }
  rng r{seed};
  const char* eol = crlf ? "\r\n" : "\n";
  std::string buf;
  std::uint64_t written = 0, line = 0;
  one_partition_labels partition_labels;
  while (written < size) {
    buf.clear();
    char label[6] = {};
    if (kind == "typical") {
      if (r.below(10) < 4) {
        pool_label(r.below(pool), label);
      } else {
        std::memcpy(label, "     ", 5);
      }
      buf.append(label, 5).append("  ").append(opcodes[r.below(8)]).append("  ");
      if (r.below(2) == 0) {
        pool_label(r.below(pool), label);
        buf.append(label, 5);
      } else {
        buf.append("#").append(std::to_string(r.below(100000)));
      }
      buf.append(",R").append(std::to_string(r.below(16)));
      if (r.below(4) == 0) buf.append("  ; step");
      buf.append(eol);
    } else if (kind == "distinct") {
      distinct_label(line, label);
      buf.append(label, 5).append("  load  #").append(std::to_string(r.below(1000))).append(eol);
    } else if (kind == "distinct-lines") {
      wide_label(line, label);
      buf.append(label, 5).append(eol);
    } else if (kind == "one-partition") {
      partition_labels.next(label);
      buf.append(label, 5).append(eol);
    } else if (kind == "same") {
      buf.append("SAME1  load  #").append(std::to_string(r.below(1000))).append(eol);
    } else if (kind == "oneline") {
      for (int k = 0; k < 64; ++k) buf.push_back(static_cast<char>('a' + r.below(26)));
    } else if (kind == "lf") {
      buf.assign(4096, '\n');
    } else if (kind == "short") {
      for (std::uint64_t k = 1 + r.below(4); k > 0; --k)
        buf.push_back(static_cast<char>('a' + r.below(26)));
      buf.append(eol);
    } else if (kind == "empty") {
      break;
    } else {
      std::fclose(out);
      return usage();
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - written));
    if (std::fwrite(buf.data(), 1, n, out) != n) {
      std::perror(out_path.c_str());
      return 1;
    }
    written += n;
    ++line;
  }
  if (std::fclose(out) != 0) {
    std::perror(out_path.c_str());
    return 1;
  }
  return 0;
}
