// Merging a wave of waiting lists into the union on the calling thread, as the threaded stage
// does on many: for tests that fill a union of their own.
#pragma once

#include <cstddef>
#include <vector>

#include "buffers.h"
#include "label_pass.h"
#include "waiting_union.h"

namespace tagsift::testing {

// Merges the wave in `lists`, whose first chunk is first_chunk, into u, chunks_after chunks of
// the round being left after it: counts it, grows the region where it must and merges every
// task, starring the earlier lines in parts. False when the memory of the region or the stars
// cannot be had.
inline bool merge_whole_wave(internal::waiting_union& u, const internal::waiting_lists& lists,
                             std::size_t first_chunk, std::size_t wave_chunks,
                             std::size_t chunks_after, std::vector<plan_part>& parts) {
  u.count(lists, chunks_after);
  if (u.grows()) {
    if (!u.grow(system_memory())) return false;
    for (std::size_t t = 0; t < u.tasks(); ++t) u.move_in(t);
    u.drop_old();
  }
  std::vector<std::size_t> chunks(wave_chunks);
  for (std::size_t s = 0; s < wave_chunks; ++s) chunks[s] = first_chunk + s;
  if (!u.take_star_room(system_memory())) return false;
  for (std::size_t t = 0; t < u.tasks(); ++t) u.merge(lists, chunks, t);
  u.merged(lists, chunks);
  for (std::size_t g = 0; g < u.star_tasks(); ++g) u.set_stars(g, parts);
  u.stars_set(true);
  return true;
}

}  // namespace tagsift::testing
