// A sparse file's data held in memory, and the choice of when to hold it.
#include "held_file.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace tagsift {

namespace {

// The data held is at most this share of the machine's memory and of what its limits leave: the
// reading's own budget is an eighth of the memory, and the copy a small part of it, so that the
// reading chooses its ways as it would without the copy. Data of 64 to 256 MiB held was as fast
// as the file read as it lies (doc/design.md), and a few KiB around a hole read once instead
// of three times.
constexpr std::uint64_t held_share = 64;
// Where the machine's memory is unknown: what any machine that runs the reading has to spare.
constexpr std::uint64_t held_without_known_memory = std::uint64_t{256} << 20;

}  // namespace

held_file::held_file(file_io& file, std::uint64_t length, std::vector<stretch> data,
                     zeroed_memory memory)
    : file_(file),
      length_(length),
      data_(std::move(data)),
      memory_(std::move(memory)),
      bytes_(memory_.as<unsigned char>()) {}

io_status held_file::read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) {
  if (offset >= length_) return file_.read_at(offset, buf, len, got);
  auto* out = static_cast<unsigned char*>(buf);
  const std::uint64_t end = offset + std::min<std::uint64_t>(len, length_ - offset);
  {
    std::shared_lock lock(lock_);
    if (all_from_file_) return file_.read_at(offset, buf, len, got);
    // The first stretch that ends past offset.
    auto s = std::upper_bound(data_.begin(), data_.end(), offset,
                              [](std::uint64_t at, const stretch& d) { return at < d.end; });
    for (std::uint64_t at = offset; at < end;) {
      const std::uint64_t zeros_end = s == data_.end() ? end : std::min(s->begin, end);
      if (at < zeros_end) {
        std::memset(out + (at - offset), 0, zeros_end - at);
        at = zeros_end;
        continue;
      }
      const std::uint64_t stop = std::min(s->end, end);
      std::memcpy(out + (at - offset), bytes_ + s->at + (at - s->begin), stop - at);
      at = stop;
      ++s;
    }
    // The bytes written where the copy holds nothing, or may hold what the file no longer does.
    auto w = from_file_.upper_bound(offset);
    if (w != from_file_.begin()) --w;
    for (; w != from_file_.end() && w->first < end; ++w) {
      const std::uint64_t lo = std::max(w->first, offset), hi = std::min(w->second, end);
      if (lo >= hi) continue;
      if (io_status st = read_exact(file_, lo, out + (lo - offset), hi - lo)) return st;
    }
  }
  std::size_t more = 0;
  if (end - offset < len) {
    const std::size_t held = static_cast<std::size_t>(end - offset);
    if (io_status st = file_.read_at(end, out + held, len - held, &more)) return st;
  }
  *got = static_cast<std::size_t>(end - offset) + more;
  return 0;
}

io_status held_file::write_at(std::uint64_t offset, const void* buf, std::size_t len) {
  const io_status st = file_.write_at(offset, buf, len);
  if (offset >= length_) return st;
  const std::uint64_t end = offset + std::min<std::uint64_t>(len, length_ - offset);
  std::unique_lock lock(lock_);
  if (all_from_file_) return st;
  // A write that failed may have changed any of its bytes.
  if (st != 0) {
    note_read_from_file(offset, end);
    return st;
  }
  const auto* in = static_cast<const unsigned char*>(buf);
  auto s = std::upper_bound(data_.begin(), data_.end(), offset,
                            [](std::uint64_t at, const stretch& d) { return at < d.end; });
  for (std::uint64_t at = offset; at < end;) {
    const std::uint64_t hole_end = s == data_.end() ? end : std::min(s->begin, end);
    if (at < hole_end) {
      note_read_from_file(at, hole_end);
      at = hole_end;
      continue;
    }
    const std::uint64_t stop = std::min(s->end, end);
    std::memcpy(bytes_ + s->at + (at - s->begin), in + (at - offset), stop - at);
    at = stop;
    ++s;
  }
  return 0;
}

void held_file::note_read_from_file(std::uint64_t begin, std::uint64_t end) {
  try {
    // Joined with the ranges it meets or touches, so that none overlaps another.
    auto w = from_file_.upper_bound(begin);
    if (w != from_file_.begin() && std::prev(w)->second >= begin) --w;
    while (w != from_file_.end() && w->first <= end) {
      begin = std::min(begin, w->first);
      end = std::max(end, w->second);
      w = from_file_.erase(w);
    }
    from_file_.emplace(begin, end);
  } catch (const std::bad_alloc&) {
    all_from_file_ = true;
  }
}

std::uint64_t held_bound(const machine_limits& machine) {
  std::uint64_t bound =
      machine.memory != 0 ? machine.memory / held_share : held_without_known_memory;
  for (std::uint64_t left : {machine.limit_left, machine.memory_left}) {
    if (left != no_memory_bound) bound = std::min(bound, left / held_share);
  }
  return bound;
}

io_status hold_sparse_data(file_io& file, pass_options* options, std::unique_ptr<file_io>* held) {
  held->reset();
  std::uint64_t bytes = 0;
  try {
    std::uint64_t length = 0;
    if (io_status st = file.size(&length)) return st;
    std::vector<byte_range> holes;
    if (io_status st = file.holes(&holes)) return st;
    if (holes.empty()) return 0;
    std::vector<held_file::stretch> data;
    std::uint64_t at = 0;
    for (const byte_range& hole : holes) {
      if (hole.begin > at) {
        data.push_back({at, hole.begin, bytes});
        bytes += hole.begin - at;
      }
      at = std::max(at, hole.end);
    }
    if (length > at) {
      data.push_back({at, length, bytes});
      bytes += length - at;
    }
    if (bytes == 0 || bytes > held_bound(options->machine)) return 0;
    memory_source& memory = options->memory ? *options->memory : system_memory();
    // Every byte is written by the reads: taken at once, in huge pages where it is large enough,
    // which is faster than pages taken as the reads touch them (doc/design.md).
    zeroed_memory copy = memory.get(static_cast<std::size_t>(bytes), memory_use::filled);
    if (!copy) return 0;
    for (const held_file::stretch& d : data) {
      if (io_status st = read_exact(file, d.begin, copy.as<unsigned char>() + d.at,
                                    static_cast<std::size_t>(d.end - d.begin))) {
        return st;
      }
    }
    *held = std::make_unique<held_file>(file, length, std::move(data), std::move(copy));
  } catch (const std::bad_alloc&) {
    held->reset();
    return 0;
  }
  // What the copy takes the limits no longer leave the reading; it is at most a share of each.
  for (std::uint64_t* left : {&options->machine.limit_left, &options->machine.memory_left}) {
    if (*left != no_memory_bound) *left -= bytes;
  }
  return 0;
}

}  // namespace tagsift
