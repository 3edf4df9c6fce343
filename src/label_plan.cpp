// The plan's parts' bits placed side by side in one mapping.
#include "label_plan.h"

#include <cstdint>

#include "sizes.h"

namespace tagsift::internal {

bool place_part_bits(memory_source& memory, const std::vector<byte_range>* holes,
                     label_plan* plan) {
  std::uint64_t words = 0;
  for (const plan_part& part : plan->parts) {
    words += line_bits::words_for(most_labels_in(holes, part.begin, part.end));
  }
  if (words > SIZE_MAX / sizeof(std::uint64_t)) return false;
  plan->part_bits =
      memory.get(static_cast<std::size_t>(words) * sizeof(std::uint64_t), memory_use::sparse);
  if (!plan->part_bits) return false;
  std::uint64_t* at = plan->part_bits.as<std::uint64_t>();
  for (plan_part& part : plan->parts) {
    part.starred.place(at);
    at += line_bits::words_for(most_labels_in(holes, part.begin, part.end));
  }
  return true;
}

}  // namespace tagsift::internal
