// The pending table's growth, the one cold path of the table.
#include "pending_table.h"

#include <utility>

namespace tagsift::internal {

bool pending_table::grow_to(unsigned bits) {
  if (bits > most_bits) return false;  // its bytes would not fit in a size_t
  zeroed_memory fresh =
      memory_source_->get((std::size_t{1} << bits) * sizeof(bucket), memory_use::filled);
  if (!fresh) return false;
  const std::size_t old_buckets = buckets_ ? mask_ + 1 : 0;
  zeroed_memory old_memory = std::exchange(memory_, std::move(fresh));
  const bucket* old = buckets_;
  buckets_ = memory_.as<bucket>();
  mask_ = (std::size_t{1} << bits) - 1;
  bits_ = bits;
  shift_ = 64 - bits;
  count_ = 0;
  for (std::size_t b = 0; b < old_buckets; ++b) {
    for (unsigned j = 0; j < ways; ++j) {
      const std::uint64_t stored = old[b].stored[j] & entry_bits;
      if (stored != 0) insert(stored - 1, old[b].ordinal[j]);
    }
  }
  return true;
}

}  // namespace tagsift::internal
