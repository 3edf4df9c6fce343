// The plan's parts' bits placed side by side in one mapping.
#include "label_plan.h"

#include <cstdint>
#include <vector>

#include "sizes.h"

namespace tagsift::internal {

bool place_part_bits(memory_source& memory, const std::vector<byte_range>* holes,
                     label_plan* plan) {
  // Each part's words, found once: a range crossed by many holes takes a look at each.
  std::vector<std::uint64_t> words(plan->parts.size());
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const plan_part& part = plan->parts[k];
    words[k] = line_bits::words_for(most_labels_in(holes, part.begin, part.end));
    total += words[k];
  }
  if (total > SIZE_MAX / sizeof(std::uint64_t)) return false;
  plan->part_bits =
      memory.get(static_cast<std::size_t>(total) * sizeof(std::uint64_t), memory_use::sparse);
  if (!plan->part_bits) return false;
  std::uint64_t* at = plan->part_bits.as<std::uint64_t>();
  for (std::size_t k = 0; k < words.size(); ++k) {
    plan->parts[k].starred.place(at);
    at += words[k];
  }
  return true;
}

}  // namespace tagsift::internal
