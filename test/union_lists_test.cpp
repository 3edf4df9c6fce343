// Tests of the waiting lists of a wave: only the labels of the round's range listed, each in its
// partition, whether handed on from a table or in file order; a chunk with more labels than lines
// a fault; and the partitions a hash range meets. The lists merged into a union are tested in
// waiting_union_test.cpp.
#include "union_lists.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_doubles.h"

namespace tagsift::internal {
namespace {

TEST(union_lists, keep_only_the_labels_of_the_rounds_range) {
  // Labels handed on from a table and in file order, half of them outside the round's range:
  // only those inside are listed, each in its partition.
  std::mt19937_64 rng(43);
  const hash_range range{hash_space / 4, hash_space / 4 * 3};
  std::vector<label_key> keys(3000);
  std::vector<std::uint64_t> ordinals(keys.size());
  std::multiset<label_key> want;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = rng() & key_mask;
    ordinals[i] = i;
    if (range.holds(spread(keys[i]))) want.insert(keys[i]);
  }
  for (const bool in_order : {false, true}) {
    const std::string name = in_order ? "in file order" : "from a table";
    waiting_lists lists;
    ASSERT_TRUE(lists.init(system_memory(), 1, 1, keys.size())) << name;
    ASSERT_TRUE(lists.start(range, 1)) << name;
    pending_table table;
    ASSERT_TRUE(table.init(system_memory(), keys.size()));
    ASSERT_TRUE(table.make_room(keys.size()));
    for (std::size_t i = 0; i < keys.size(); ++i) table.insert(keys[i], ordinals[i]);
    ASSERT_TRUE(in_order ? lists.sink(0, 0).take_in_order(keys.data(), ordinals.data(), keys.size())
                         : lists.sink(0, 0).take(table))
        << name;
    ASSERT_TRUE(lists.file_list(0, 0)) << name;
    EXPECT_EQ(lists.labels(), want.size()) << name;
    std::multiset<label_key> got;
    for (unsigned p = 0; p < region_partitions; ++p) {
      for (const std::uint64_t* e = lists.begin(0, p); e != lists.end(0, p); ++e) {
        const std::uint32_t h = spread(key_of(*e));
        EXPECT_EQ(region_partition_of(h, tag_of(key_of(*e), h)), p) << name;
        got.insert(key_of(*e));
      }
    }
    EXPECT_EQ(got, want) << name;
  }
}

TEST(union_lists, counts_by_partition_match_the_lists_whichever_thread_filed_them) {
  // Waves of many chunks filed by threads at random, over ranges whole, halved and starting
  // inside a hash partition, chunks of no labels, of a few (filed partition by partition) and of
  // many (over every partition), in file order with equal labels and from a table. After each
  // wave, the counts by partition that the threads kept are those of the lists themselves, every
  // label lies in its partition and each chunk's list is its labels of the range. A later wave
  // filed by fewer threads leaves the others' counts of the last one out.
  constexpr std::uint64_t span = hash_range::partition_span;
  constexpr std::size_t most_slots = 40, most_labels = 3000;
  constexpr unsigned threads = 4;
  const std::size_t few = region_partitions / 64;  // about where the filing changes its way
  const std::size_t sizes[] = {0, 1, 7, few - 1, few, few + 1, most_labels};
  const struct {
    const char* name;
    hash_range range;
    std::size_t slots;
    unsigned threads;
  } waves[] = {
      {"whole, 4 threads", {0, hash_space}, 40, 4},
      {"whole, 2 threads", {0, hash_space}, 25, 2},
      {"halved, 3 threads", {0, hash_space / 2}, 40, 3},
      {"inside hash partitions, 4 threads", {3 * span + span / 3, 700 * span + span / 2}, 33, 4},
      {"one hash partition cut twice, 1 thread", {9 * span + 5, 9 * span + span / 2}, 12, 1},
      {"whole, 4 threads again", {0, hash_space}, 40, 4},
  };
  std::mt19937_64 rng(61);
  waiting_lists lists;
  ASSERT_TRUE(lists.init(system_memory(), most_slots, threads, most_labels));
  for (const auto& w : waves) {
    ASSERT_TRUE(lists.start(w.range, w.slots)) << w.name;
    std::vector<std::multiset<label_key>> want(w.slots);
    for (std::size_t slot = 0; slot < w.slots; ++slot) {
      const std::size_t n = sizes[rng() % std::size(sizes)];
      std::vector<label_key> keys(n);
      std::vector<std::uint64_t> ordinals(n);
      for (std::size_t i = 0; i < n; ++i) {
        // A few equal labels in a list in file order; a table holds each once.
        keys[i] = i % 5 == 4 ? keys[i - 1] : rng() & key_mask;
        ordinals[i] = i;
      }
      const unsigned worker = static_cast<unsigned>(rng() % w.threads);
      waiting_sink& sink = lists.sink(worker, slot);
      if (slot % 3 == 0) {
        pending_table table;
        ASSERT_TRUE(table.init(system_memory(), most_labels));
        ASSERT_TRUE(table.make_room(n));
        for (std::size_t i = 0; i < n; ++i) table.insert(keys[i], ordinals[i]);
        ASSERT_TRUE(sink.take(table)) << w.name;
        table.for_each([&](label_key key, std::uint64_t) {
          if (w.range.holds(spread(key))) want[slot].insert(key);
        });
      } else {
        ASSERT_TRUE(sink.take_in_order(keys.data(), ordinals.data(), n)) << w.name;
        for (const label_key key : keys) {
          if (w.range.holds(spread(key))) want[slot].insert(key);
        }
      }
      ASSERT_TRUE(lists.file_list(worker, slot)) << w.name;
    }
    const unsigned first = w.range.first_met(), end = w.range.end_met();
    std::vector<std::uint64_t> counted(region_partitions), listed(region_partitions);
    lists.add_labels_by_partition(first, end, counted.data());
    std::uint64_t total = 0;
    for (std::size_t slot = 0; slot < w.slots; ++slot) {
      std::multiset<label_key> got;
      EXPECT_EQ(lists.begin(slot, first), lists.begin(slot, 0)) << w.name << ", slot " << slot;
      for (unsigned p = first; p < end; ++p) {
        ASSERT_LE(lists.begin(slot, p), lists.end(slot, p)) << w.name << ", partition " << p;
        listed[p] += static_cast<std::uint64_t>(lists.end(slot, p) - lists.begin(slot, p));
        for (const std::uint64_t* e = lists.begin(slot, p); e != lists.end(slot, p); ++e) {
          const std::uint32_t h = spread(key_of(*e));
          EXPECT_EQ(region_partition_of(h, tag_of(key_of(*e), h)), p) << w.name;
          got.insert(key_of(*e));
        }
      }
      EXPECT_EQ(got, want[slot]) << w.name << ", slot " << slot;
      total += want[slot].size();
    }
    for (unsigned p = first; p < end; ++p) {
      ASSERT_EQ(counted[p], listed[p]) << w.name << ", partition " << p;
    }
    EXPECT_EQ(lists.labels(), total) << w.name;
  }
}

TEST(union_lists, a_wave_takes_the_pieces_that_the_last_one_filed_and_little_more) {
  // One thread's lists of 8 chunks, each too long for the rest of the piece before it: a wave
  // of the same lists after it takes one piece of what was filed, not the last wave's pieces with
  // the ends each list left unused.
  constexpr std::size_t chunks = 8, labels = 150000;
  std::mt19937_64 rng(7);
  std::vector<label_key> keys(labels);
  std::vector<std::uint64_t> ordinals(labels);
  for (std::size_t i = 0; i < labels; ++i) {
    keys[i] = rng() & key_mask;
    ordinals[i] = i;
  }
  testing::counting_memory memory;
  waiting_lists lists;
  ASSERT_TRUE(lists.init(memory, chunks, 1, labels));
  const std::uint64_t fixed = memory.held();
  std::uint64_t held_after[3] = {};
  for (std::uint64_t& held : held_after) {
    ASSERT_TRUE(lists.start({}, chunks));
    for (std::size_t slot = 0; slot < chunks; ++slot) {
      ASSERT_TRUE(lists.sink(0, slot).take_in_order(keys.data(), ordinals.data(), labels));
      ASSERT_TRUE(lists.file_list(0, slot));
    }
    ASSERT_EQ(lists.labels(), chunks * labels);
    held = memory.held() - fixed;
  }
  // The slots' offsets besides the labels, and an eighth of the labels to spare.
  const std::uint64_t filed = chunks * labels * sizeof(std::uint64_t);
  const std::uint64_t slots = chunks * waiting_lists::slot_bytes;
  for (int wave : {1, 2}) {
    EXPECT_LE(held_after[wave], filed + filed / 8 + slots) << "wave " << wave;
  }
}

TEST(union_lists, a_chunk_with_more_labels_than_lines_is_a_fault_not_a_want_of_memory) {
  // Its lines bound a chunk's labels: more is a fault of the stage, which ends the process
  // rather than pass for a want of memory and send the run down a slower reading.
  const label_key keys[] = {1, 2, 3};
  const std::uint64_t ordinals[] = {0, 1, 2};
  for (const bool in_order : {false, true}) {
    EXPECT_DEATH(
        {
          waiting_lists lists;
          if (!lists.init(system_memory(), 1, 1, 2) || !lists.start({}, 1)) std::_Exit(0);
          pending_table table;
          if (!table.init(system_memory(), 10, 4) || !table.make_room(3)) std::_Exit(0);
          for (std::size_t i = 0; i < 3; ++i) table.insert(keys[i], ordinals[i]);
          if (in_order) {
            lists.sink(0, 0).take_in_order(keys, ordinals, 3);
          } else {
            lists.sink(0, 0).take(table);
          }
          std::_Exit(0);
        },
        "internal error.*count < capacity")
        << (in_order ? "in file order" : "from a table");
  }
}

TEST(union_lists_hash_range, the_partitions_it_meets_lie_between_first_and_end_met) {
  constexpr std::uint64_t span = hash_range::partition_span;
  const struct {
    const char* name;
    hash_range range;
  } rows[] = {
      {"whole", {0, hash_space}},
      {"one hash", {0, 1}},
      {"the last hash", {hash_space - 1, hash_space}},
      {"ends on a partition's first hash", {span, 3 * span}},
      {"ends one past it", {span, 3 * span + 1}},
      {"ends one before it", {span, 3 * span - 1}},
      {"starts inside a partition", {span + 5, 2 * span + 5}},
      {"inside one partition", {7 * span + 1, 7 * span + 2}},
      {"empty", {4 * span, 4 * span}},
  };
  for (const auto& row : rows) {
    unsigned first = region_partitions, end = 0;
    for (unsigned p = 0; p < region_partitions; ++p) {
      if (!row.range.meets(p)) continue;
      first = std::min(first, p);
      end = p + 1;
    }
    if (end == 0) first = 0;
    EXPECT_EQ(row.range.first_met(), first) << row.name;
    EXPECT_EQ(row.range.end_met(), end) << row.name;
  }
}

}  // namespace
}  // namespace tagsift::internal
