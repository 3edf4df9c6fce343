// The union that a wave's lists are merged into.
#include "waiting_union.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "union_growth.h"

namespace tagsift::internal {
namespace {

// Labels a merge task takes at least, so that a small union is merged in few tasks.
constexpr std::uint64_t least_task_labels = std::uint64_t{1} << 14;
// How far ahead of its merge a label's entry is fetched: further than prefetch_ahead, as one
// thread merging a large partition keeps more misses in flight (one-partition listing, 256 MiB
// on 15 CPUs: 1.51 s at 16, 1.36 s at 32).
constexpr std::size_t merge_prefetch_ahead = 32;

}  // namespace

bool waiting_union::init(memory_source& memory, std::size_t chunks, std::size_t labels_a_chunk,
                         unsigned threads, unsigned ref_bits) {
  chunks_ = chunks;
  threads_ = threads;
  ordinal_bits_ =
      static_cast<unsigned>(std::bit_width(std::max<std::size_t>(labels_a_chunk, 2) - 1));
  const unsigned chunk_bits =
      static_cast<unsigned>(std::bit_width(std::max<std::size_t>(chunks, 2) - 1));
  const unsigned narrow_bits =
      ref_bits == 0 ? narrow_entry::most_ref_bits : std::min(ref_bits, narrow_entry::most_ref_bits);
  wide_ = chunk_bits + ordinal_bits_ > narrow_bits;
  // A narrow reference is cut to its bits, as the entry holds it.
  ref_mask_ = wide_ ? ~std::uint64_t{0} : (std::uint64_t{1} << narrow_bits) - 1;
  thread_lines_ = mem_array<std::uint32_t>(memory, chunks * threads);
  lines_ = mem_array<std::uint64_t>(memory, chunks);
  key_bytes_ = mem_array<position_sets>(memory, chunks);
  stars_.init(chunks, ordinal_bits_, threads);
  incoming_ = mem_array<std::uint64_t>(memory, region_partitions);
  planned_ = mem_array<std::uint64_t>(memory, region_partitions);
  const bool region = wide_ ? wide_region_.init(memory) : narrow_region_.init(memory);
  return thread_lines_ && lines_ && key_bytes_ && incoming_ && planned_ && region;
}

void waiting_union::start(hash_range range) {
  range_ = range;
  std::memset(thread_lines_.get(), 0, chunks_ * threads_ * sizeof(std::uint32_t));
  std::memset(static_cast<void*>(key_bytes_.get()), 0, chunks_ * sizeof(position_sets));
  narrow_region_.clear();
  wide_region_.clear();
  grows_ = projected_ = false;
  task_count_ = 0;
  counted_below_ = 0;
  last_new_ = last_incoming_ = last_chunks_ = waves_ = 0;
}

std::uint64_t waiting_union::count(const waiting_lists& wave, std::size_t chunks_after) {
  // The partitions the range meets lie side by side; a narrow range, as many rounds take, meets
  // few, and the lists are read and the counts kept only there.
  // After narrow(), the counts of the partitions the range still covers stand: only those of the
  // hash partition that it cut are counted again.
  const unsigned first = std::max(range_.first_met(), counted_below_), end = range_.end_met();
  counted_below_ = end;
  std::fill(&incoming_[first], &incoming_[end], 0);
  // A partition the range covers holds only labels of it: the threads' counts of what they filed
  // say how many. One that it cuts, at either end, may hold some above a narrowed hi (or below a
  // lo that starts inside a hash partition): its labels are tested one by one, list by list.
  wave.add_labels_by_partition(first, end, &incoming_[0]);
  for (unsigned p = first; p < end; ++p) {
    if (range_.covers(p)) continue;
    incoming_[p] = 0;
    for (std::size_t slot = 0; slot < wave.slots(); ++slot) {
      for (const std::uint64_t* e = wave.begin(slot, p); e != wave.end(slot, p); ++e) {
        incoming_[p] += range_.holds(spread(key_of(*e)));
      }
    }
  }
  chunks_after_ = chunks_after;
  // Each label of the range stars one earlier line at most; those above a narrowed range none.
  star_bound_ = 0;
  for (unsigned p = range_.first_met(); p < end; ++p) star_bound_ += incoming_[p];
  return plan();
}

template <typename Region>
void waiting_union::recount_in(const Region& region, const waiting_lists& wave, std::size_t t) {
  for (unsigned p = task_begin_[t]; p < task_begin_[t + 1]; ++p) {
    // Only where the count so far would make the region grow.
    if (region.size(p) + incoming_[p] <= region.room(p)) continue;
    std::uint64_t n = 0, ignored;
    for (std::size_t slot = 0; slot < wave.slots(); ++slot) {
      for (const std::uint64_t* e = wave.begin(slot, p); e != wave.end(slot, p); ++e) {
        const label_key key = key_of(*e);
        const std::uint32_t h = spread(key);
        n += range_.holds(h) && !region.find(p, tag_of(key, h), &ignored);
      }
    }
    incoming_[p] = n;
  }
}

void waiting_union::recount(const waiting_lists& wave, std::size_t t) {
  if (wide_) {
    recount_in(wide_region_, wave, t);
  } else {
    recount_in(narrow_region_, wave, t);
  }
}

std::uint64_t waiting_union::plan() {
  held_before_ = incoming_total_ = fullest_ = 0;
  grows_ = projected_ = false;
  std::uint64_t weights = 0;
  // Only the partitions the range meets hold labels of it, and count() kept counts only there.
  const unsigned first = range_.first_met(), end = range_.end_met();
  for (unsigned p = first; p < end; ++p) {
    const std::uint64_t n = incoming_[p];
    const std::uint64_t held = region_size(p);
    const std::uint64_t room = wide_ ? wide_region_.room(p) : narrow_region_.room(p);
    held_before_ += held;
    fullest_ = std::max(fullest_, held + n);
    grows_ |= held + n > room;
    weights += held + n;
    incoming_total_ += n;
  }
  const std::size_t chunks_after = chunks_after_;
  if (grows_) {
    const growth g = growth_for(held_before_ + incoming_total_,
                                {.new_labels = last_new_,
                                 .incoming = last_incoming_,
                                 .chunks = last_chunks_,
                                 .waves = waves_},
                                chunks_after);
    projected_ = g.projected;
    plan_capacities(g.factor);
  }
  // Tasks of about equal labels, to move and to merge.
  const std::uint64_t tasks = std::clamp<std::uint64_t>(
      weights / least_task_labels, 1, std::min<std::uint64_t>(most_tasks, 4 * threads_));
  task_count_ = static_cast<std::size_t>(tasks);
  std::uint64_t so_far = 0;
  std::size_t t = 1;
  task_begin_[0] = first;
  for (unsigned p = first; p < end && t < task_count_; ++p) {
    so_far += region_size(p) + incoming_[p];
    while (t < task_count_ && so_far * tasks >= t * weights) task_begin_[t++] = p + 1;
  }
  while (t < task_count_) task_begin_[t++] = end;
  task_begin_[task_count_] = end;
  return held_before_ + incoming_total_;
}

void waiting_union::plan_capacities(double factor) {
  const unsigned first = range_.first_met(), end = range_.end_met();
  // The held counts where the capacities go: growth_capacities reads each before it writes it. The
  // region grows to nothing outside the range (grow() and bytes_after_count() read the capacities
  // only inside it): its labels there are passed over.
  for (unsigned p = first; p < end; ++p) planned_[p] = region_size(p);
  growth_capacities(
      {.held = planned_.get(), .incoming = incoming_.get(), .first = first, .end = end},
      {.factor = factor, .projected = projected_}, planned_.get());
}

bool waiting_union::plan_least_growth() {
  if (!projected_) return false;
  projected_ = false;
  plan_capacities(least_growth);
  return true;
}

std::uint64_t waiting_union::region_bytes() const {
  return wide_ ? wide_region_.bytes() : narrow_region_.bytes();
}

std::uint64_t waiting_union::line_count_bytes() const {
  return chunks_ *
         (sizeof(std::uint64_t) + threads_ * sizeof(std::uint32_t) + sizeof(position_sets));
}

std::uint64_t waiting_union::bytes_after_count() const {
  std::uint64_t total =
      line_count_bytes() + region_bytes() + std::max(stars_.bytes(), stars_.bytes_for(star_bound_));
  if (grows_) {
    const unsigned first = range_.first_met(), end = range_.end_met();
    total += wide_ ? union_region<wide_entry>::bytes_of(planned_.get(), first, end)
                   : union_region<narrow_entry>::bytes_of(planned_.get(), first, end);
  }
  return total;
}

std::uint64_t waiting_union::fixed_bytes() const { return line_count_bytes(); }

std::uint64_t waiting_union::hash_holding(double labels) const {
  constexpr std::uint64_t span = hash_range::partition_span;
  constexpr unsigned split = 1u << split_bits;
  double below = 0;
  for (unsigned p = range_.first_met(); p < range_.end_met(); p += split) {
    std::uint64_t in = 0;
    for (unsigned k = p; k < p + split; ++k) in += region_size(k) + incoming_[k];
    if (below + static_cast<double>(in) > labels) {
      // Within the hash partition, over the part of it that the range holds.
      const std::uint64_t first = std::max(hash_partition_of(p) * span, range_.lo);
      const std::uint64_t end = std::min(hash_partition_of(p) * span + span, range_.hi);
      const double share = (labels - below) / static_cast<double>(in);
      return first + static_cast<std::uint64_t>(share * static_cast<double>(end - first));
    }
    below += static_cast<double>(in);
  }
  return range_.hi;
}

void waiting_union::narrow(std::uint64_t hi) {
  // A partition wholly above hi is passed over from now on; those of the hash partition that hi
  // cuts, if it cuts one of the range, keep what lies below it. A line dropped either way leaves
  // its chunk's count.
  constexpr std::uint64_t span = hash_range::partition_span;
  auto dropped = [this](std::uint64_t held) { --thread_lines_[held >> ordinal_bits_]; };
  const unsigned above = static_cast<unsigned>((hi + span - 1) / span) << split_bits;
  for (unsigned p = std::max(above, range_.first_met()); p < range_.end_met(); ++p) {
    if (wide_) {
      wide_region_.for_each(p, [&](std::uint64_t, std::uint64_t held) { dropped(held); });
    } else {
      narrow_region_.for_each(p, [&](std::uint64_t, std::uint64_t held) { dropped(held); });
    }
  }
  const std::uint64_t first = hi - hi % span;
  const unsigned cut = static_cast<unsigned>(hi / span) << split_bits;
  const bool cuts = first != hi && first < range_.hi && first + span > range_.lo;
  for (unsigned p = cut; cuts && p < cut + (1u << split_bits); ++p) {
    const std::uint64_t limit = (hi - first) << 8;
    if (wide_) {
      wide_region_.keep_below(p, limit, dropped);
    } else {
      narrow_region_.keep_below(p, limit, dropped);
    }
  }
  range_.hi = hi;
  counted_below_ = std::min(counted_below_, cut);
  grows_ = projected_ = false;
}

bool waiting_union::grow(memory_source& memory) {
  if (!grows_) return true;
  const unsigned first = range_.first_met(), end = range_.end_met();
  return wide_ ? wide_region_.grow(memory, planned_.get(), first, end)
               : narrow_region_.grow(memory, planned_.get(), first, end);
}

void waiting_union::move_in(std::size_t t) {
  if (wide_) {
    wide_region_.move_in(task_begin_[t], task_begin_[t + 1]);
  } else {
    narrow_region_.move_in(task_begin_[t], task_begin_[t + 1]);
  }
}

void waiting_union::drop_old() {
  if (wide_) {
    wide_region_.drop_old();
  } else {
    narrow_region_.drop_old();
  }
  grows_ = false;
}

template <typename Region>
void waiting_union::merge_in(Region& region, const waiting_lists& wave,
                             const std::vector<std::size_t>& chunks, std::size_t t,
                             unsigned worker) {
  const unsigned first = task_begin_[t], end = task_begin_[t + 1];
  if (first == end) return;
  std::uint32_t* const lines = &thread_lines_[worker * chunks_];
  late_stars::keeper stars = stars_.keeper_of(worker);
  const std::uint64_t block_entries = merge_block_bytes_ / sizeof(typename Region::entry);
  for (unsigned block = first, block_end; block < end; block = block_end) {
    // A block of the task's partitions whose entries the cache holds, merged chunk by chunk:
    // its entries are fetched from memory once a wave, not once a label.
    std::uint64_t entries = region.capacity(block);
    for (block_end = block + 1;
         block_end < end && (entries += region.capacity(block_end)) <= block_entries;) {
      ++block_end;
    }
    for (std::size_t slot = 0; slot < chunks.size(); ++slot) {
      const std::uint64_t chunk = chunks[slot];
      // The block's partitions are side by side in each list.
      const std::uint64_t* const last = wave.end(slot, block_end - 1);
      for (const std::uint64_t* e = wave.begin(slot, block); e != last; ++e) {
        if (static_cast<std::size_t>(last - e) > merge_prefetch_ahead) {
          const label_key ahead = key_of(e[merge_prefetch_ahead]);
          const std::uint32_t h = spread(ahead);
          const std::uint64_t tag = tag_of(ahead, h);
          region.prefetch(region_partition_of(h, tag), tag);
        }
        const label_key key = key_of(*e);
        const std::uint32_t h = spread(key);
        if (!range_.holds(h)) continue;
        std::uint64_t earlier;
        const std::uint64_t held = held_of(chunk, ordinal_of_listed(*e)) & ref_mask_;
        const std::uint64_t tag = tag_of(key, h);
        const unsigned p = region_partition_of(h, tag);
        ++lines[chunk];
        if (region.exchange(p, tag, held, &earlier)) {
          // The waves' chunks lie far apart: the line held may be the later one, which stays.
          // Held lines compare in file order (chunk above ordinal).
          if (earlier > held) region.exchange(p, tag, earlier, &earlier);
          --lines[earlier >> ordinal_bits_];
          stars.keep(earlier);
        }
      }
    }
  }
}

void waiting_union::merge(const waiting_lists& wave, const std::vector<std::size_t>& chunks,
                          std::size_t t, unsigned worker) {
  if (wide_) {
    merge_in(wide_region_, wave, chunks, t, worker);
  } else {
    merge_in(narrow_region_, wave, chunks, t, worker);
  }
}

void waiting_union::merged(const waiting_lists& wave, const std::vector<std::size_t>& chunks) {
  counted_below_ = 0;
  last_new_ = size() - held_before_;
  last_incoming_ = incoming_total_;
  last_chunks_ = chunks.size();
  ++waves_;
  for (std::size_t slot = 0; slot < chunks.size(); ++slot) {
    key_bytes_[chunks[slot]] = wave.key_bytes(slot);
  }
}

void waiting_union::add_up_lines() {
  position_sets before{};
  for (std::size_t c = 0; c < chunks_; ++c) {
    std::uint32_t n = 0;  // the rows wrap, their sum does not
    for (unsigned t = 0; t < threads_; ++t) n += thread_lines_[t * chunks_ + c];
    lines_[c] = n;
    const position_sets of_chunk = key_bytes_[c];
    key_bytes_[c] = before;
    add_sets(&before, of_chunk);
  }
}

std::uint64_t waiting_union::size() const {
  std::uint64_t total = 0;
  for (unsigned p = range_.first_met(); p < range_.end_met(); ++p) total += region_size(p);
  return total;
}

}  // namespace tagsift::internal
