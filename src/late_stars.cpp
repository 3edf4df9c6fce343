// The stars of a merge kept by group of chunks and set late.
#include "late_stars.h"

#include <algorithm>

#include "invariant.h"

namespace tagsift::internal {
namespace {

constexpr unsigned cache_line_words = 64 / sizeof(std::uint32_t);

}  // namespace

void late_stars::init(std::size_t chunks, unsigned ordinal_bits, unsigned threads) {
  TAGSIFT_INVARIANT(ordinal_bits <= 32);
  ordinal_bits_ = ordinal_bits;
  threads_ = threads;
  // The least run of chunks a group, a power of two, that makes no more groups than the
  // threads take; less where a reference would not fit its 32 bits.
  const std::size_t most_groups = std::size_t{groups_a_thread} * threads;
  group_shift_ = 0;
  while (group_shift_ + ordinal_bits < 32 &&
         ((chunks + (std::size_t{1} << group_shift_) - 1) >> group_shift_) > most_groups) {
    ++group_shift_;
  }
  const std::size_t run = std::size_t{1} << group_shift_;
  groups_ = std::max<std::size_t>(1, (chunks + run - 1) >> group_shift_);
  buckets_.assign(groups_ * threads, bucket{});
}

std::uint64_t late_stars::bytes_for(std::uint64_t stars) const {
  // The full blocks, and one partly filled at the end of each thread's bucket of each group.
  const std::uint64_t blocks =
      stars / refs_a_block + std::min<std::uint64_t>(stars, std::uint64_t{threads_} * groups_);
  return blocks * block_words * sizeof(std::uint32_t);
}

bool late_stars::room_for(memory_source& memory, std::uint64_t stars) {
  const std::uint64_t blocks = bytes_for(stars) / (block_words * sizeof(std::uint32_t));
  if (blocks <= room_blocks_) return true;  // none for no stars
  if (blocks >= no_block) return false;
  // Given back before more is taken, so that the two are never held at once.
  release();
  room_ = memory.get(static_cast<std::size_t>(blocks) * block_words * sizeof(std::uint32_t));
  if (!room_) return false;
  blocks_ = room_.as<std::uint32_t>();
  room_blocks_ = blocks;
  return true;
}

void late_stars::release() {
  room_ = zeroed_memory();
  blocks_ = nullptr;
  room_blocks_ = 0;
}

void late_stars::next_block(bucket* b) {
  const std::uint64_t k = taken_.fetch_add(1, std::memory_order_relaxed);
  // room_for() counted a partly filled block for every bucket beside the full ones.
  TAGSIFT_INVARIANT(k < room_blocks_);
  std::uint32_t* const block = &blocks_[k * block_words];
  block[0] = no_block;
  if (b->first == nullptr) {
    b->first = block;
  } else {
    *(b->end - block_words) = static_cast<std::uint32_t>(k);
  }
  b->at = block + 1;
  b->end = block + block_words;
}

bool late_stars::pending() const { return taken_.load(std::memory_order_relaxed) != 0; }

void late_stars::set(std::size_t g, std::vector<plan_part>& parts) const {
  plan_part* const first_part = &parts[std::size_t{g} << group_shift_];
  const std::uint64_t ordinal_mask = (std::uint64_t{1} << ordinal_bits_) - 1;
  for (unsigned t = 0; t < threads_; ++t) {
    const bucket& b = buckets_[t * groups_ + g];
    for (const std::uint32_t* block = b.first; block != nullptr;) {
      const std::uint32_t* const next =
          block[0] == no_block ? nullptr : &blocks_[std::size_t{block[0]} * block_words];
      // The blocks of a bucket lie apart, each written on another thread's core: the next one
      // is fetched while this one's stars are set.
      if (next != nullptr) {
        for (unsigned k = 0; k < block_words; k += cache_line_words) __builtin_prefetch(next + k);
      }
      const std::uint32_t* const end = block == b.end - block_words ? b.at : block + block_words;
      for (const std::uint32_t* r = block + 1; r != end; ++r) {
        const std::uint64_t ref = *r;
        first_part[ref >> ordinal_bits_].starred.set(ref & ordinal_mask);
      }
      block = next;
    }
  }
}

void late_stars::clear() {
  std::fill(buckets_.begin(), buckets_.end(), bucket{});
  taken_.store(0, std::memory_order_relaxed);
}

}  // namespace tagsift::internal
