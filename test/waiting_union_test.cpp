// Tests of the waiting lists and their union against a plain map: the last waiting line of each
// label kept, the earlier ones starred, across waves in and out of file order, rounds of hash
// ranges and ranges halved, and of labels handed on in file order, equal ones within a chunk.
#include "waiting_union.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "union_waves.h"

namespace tagsift::internal {
namespace {

// The waiting labels of each chunk, key to ordinal in the chunk.
using chunk_labels = std::vector<std::map<label_key, std::uint64_t>>;

chunk_labels random_chunks(std::mt19937_64& rng, std::size_t chunks, std::size_t pool) {
  std::vector<label_key> keys(pool);
  for (label_key& k : keys) k = rng() & key_mask;
  chunk_labels out(chunks);
  for (auto& labels : out) {
    const std::size_t count = rng() % 30;
    for (std::size_t i = 0; i < count; ++i) labels.emplace(keys[rng() % pool], i);
  }
  return out;
}

// What the union must make of them: the lines starred, and the line kept for each label.
struct model {
  std::set<std::pair<std::size_t, std::uint64_t>> starred;
  std::map<label_key, std::pair<std::size_t, std::uint64_t>> last;
};

model model_of(const chunk_labels& chunks) {
  model m;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (const auto& [key, ordinal] : chunks[c]) {
      if (auto it = m.last.find(key); it != m.last.end()) m.starred.insert(it->second);
      m.last[key] = {c, ordinal};
    }
  }
  return m;
}

std::vector<plan_part> parts_for(std::size_t chunks) {
  std::vector<plan_part> parts(chunks);
  for (plan_part& p : parts) EXPECT_TRUE(p.starred.reset(system_memory(), 64));
  return parts;
}

// Walks one wave of chunks as the threads would, on one thread: each chunk's labels handed on
// from a table, then filed in the slot of its place in the wave.
void list_wave(waiting_lists& lists, const chunk_labels& chunks,
               const std::vector<std::size_t>& wave, hash_range range) {
  ASSERT_TRUE(lists.start(range, wave.size()));
  for (std::size_t slot = 0; slot < wave.size(); ++slot) {
    const auto& labels = chunks[wave[slot]];
    pending_table table;
    ASSERT_TRUE(table.init(system_memory(), 1000, 4));
    ASSERT_TRUE(table.make_room(labels.size()));
    for (const auto& [key, ordinal] : labels) table.insert(key, ordinal);
    ASSERT_TRUE(lists.sink(0, slot).take(table));
    ASSERT_TRUE(lists.file_list(0, slot));
  }
}

// The order in which the waves take the chunks: file order, from the end, or as the threaded
// stage takes them, from three runs far apart in turn.
enum class wave_order { in_file, reversed, far_apart };
std::vector<std::size_t> chunk_order(std::size_t chunks, wave_order order) {
  std::vector<std::size_t> out;
  constexpr std::size_t runs = 3;
  for (std::size_t i = 0; i < chunks; ++i) {
    if (order == wave_order::in_file) out.push_back(i);
    if (order == wave_order::reversed) out.push_back(chunks - 1 - i);
  }
  for (std::size_t k = 0; order == wave_order::far_apart && k < chunks; ++k) {
    for (std::size_t r = 0; r < runs; ++r) {
      if (chunks * r / runs + k < chunks * (r + 1) / runs) out.push_back(chunks * r / runs + k);
    }
  }
  return out;
}

// One round from lo, its waves merged and its range halved while the union holds more than
// `most` labels, checked against the model; its stars are left in parts. The first wave is of
// `wave` chunks, each after it `growth` times the one before. Returns the end of its range.
std::uint64_t run_round(const chunk_labels& chunks, wave_order order, std::size_t wave,
                        std::uint64_t lo, std::uint64_t hi, std::uint64_t most, const model& m,
                        std::vector<plan_part>& parts, const std::string& where,
                        std::size_t growth = 1,
                        std::uint64_t block_bytes = waiting_union::merge_block_bytes,
                        unsigned ref_bits = 0) {
  const std::vector<std::size_t> in_order = chunk_order(chunks.size(), order);
  std::size_t labels_a_chunk = 64;
  for (const auto& labels : chunks) labels_a_chunk = std::max(labels_a_chunk, labels.size());
  waiting_lists lists;
  EXPECT_TRUE(lists.init(system_memory(), chunks.size(), 1, labels_a_chunk));
  waiting_union u;
  EXPECT_TRUE(u.init(system_memory(), chunks.size(), labels_a_chunk, 2, ref_bits));
  u.set_merge_block(block_bytes);
  u.start({lo, hi});
  for (std::size_t w0 = 0, w1 = 0; w0 < chunks.size(); w0 = w1, wave *= growth) {
    w1 = std::min(w0 + wave, chunks.size());
    const std::vector<std::size_t> wave_chunks(in_order.begin() + w0, in_order.begin() + w1);
    list_wave(lists, chunks, wave_chunks, u.range());
    // As the threaded stage does: the wave's new labels counted exactly where it pays.
    auto count = [&] {
      std::uint64_t labels = u.count(lists, chunks.size() - w1);
      if (u.worth_recounting()) {
        for (std::size_t t = 0; t < u.tasks(); ++t) u.recount(lists, t);
        labels = u.replan();
      }
      return labels;
    };
    while (count() > most && u.range().hi - u.range().lo > 1) {
      u.narrow(lo + (u.range().hi - lo) / 2);
    }
    if (u.grows()) {
      EXPECT_TRUE(u.grow(system_memory())) << where;
      for (std::size_t t = 0; t < u.tasks(); ++t) u.move_in(t);
      u.drop_old();
    }
    // On two threads' rows of counts, as the tasks fall.
    EXPECT_TRUE(u.take_star_room(system_memory())) << where;
    for (std::size_t t = 0; t < u.tasks(); ++t) u.merge(lists, wave_chunks, t, t % 2);
    u.merged(lists, wave_chunks);
    for (std::size_t g = 0; g < u.star_tasks(); ++g) u.set_stars(g, parts);
    u.stars_set(true);
  }
  u.add_up_lines();
  const hash_range range = u.range();
  EXPECT_EQ(range.lo, lo) << where;
  std::uint64_t want_labels = 0;
  std::vector<std::uint64_t> want_lines(parts.size());
  for (const auto& [key, line] : m.last) {
    if (!range.holds(spread(key))) continue;
    ++want_labels;
    ++want_lines[line.first];
  }
  EXPECT_EQ(u.size(), want_labels) << where;
  for (std::size_t c = 0; c < parts.size(); ++c) {
    EXPECT_EQ(u.lines_per_chunk()[c], want_lines[c]) << where << ", chunk " << c;
  }
  for (const auto& [key, line] : m.last) {
    std::uint64_t ref = 0;
    const bool in_range = range.holds(spread(key));
    EXPECT_FALSE(u.stars(key, line.first, &ref)) << where << ": a line starred by its own chunk";
    if (line.first + 1 < parts.size()) {
      EXPECT_EQ(u.stars(key, line.first + 1, &ref), in_range) << where;
      if (in_range) {
        EXPECT_EQ(ref, line_ref(line.first, line.second)) << where;
      }
    }
  }
  return range.hi;
}

void expect_stars(const std::vector<plan_part>& parts, const chunk_labels& chunks, const model& m,
                  const std::string& where) {
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (const auto& [key, ordinal] : chunks[c]) {
      EXPECT_EQ(parts[c].starred.test(ordinal), m.starred.count({c, ordinal}) == 1)
          << where << ": chunk " << c << ", ordinal " << ordinal;
    }
  }
}

TEST(waiting_union, keeps_the_last_line_and_stars_the_earlier_across_waves_and_rounds) {
  std::mt19937_64 rng(13);
  for (int file = 0; file < 30; ++file) {
    const chunk_labels chunks = random_chunks(rng, 1 + file % 17, 1 + file * 3);
    const model m = model_of(chunks);
    for (wave_order order : {wave_order::in_file, wave_order::reversed, wave_order::far_apart}) {
      for (std::size_t wave : {1, 3, 64}) {
        for (std::uint64_t rounds : {1, 3, 40}) {
          const std::string where = "file " + std::to_string(file) + ", order " +
                                    std::to_string(static_cast<int>(order)) + ", waves of " +
                                    std::to_string(wave) + ", " + std::to_string(rounds) +
                                    " rounds";
          std::vector<plan_part> parts = parts_for(chunks.size());
          for (std::uint64_t r = 0; r < rounds; ++r) {
            const std::uint64_t lo = hash_space * r / rounds, hi = hash_space * (r + 1) / rounds;
            EXPECT_EQ(run_round(chunks, order, wave, lo, hi, ~std::uint64_t{0}, m, parts, where),
                      hi);
          }
          expect_stars(parts, chunks, m, where);
        }
      }
    }
  }
}

TEST(waiting_union, a_range_halved_leaves_the_rest_to_later_rounds) {
  std::mt19937_64 rng(17);
  const chunk_labels chunks = random_chunks(rng, 12, 60);
  const model m = model_of(chunks);
  for (wave_order order : {wave_order::in_file, wave_order::far_apart}) {
    for (std::uint64_t most : {1, 5, 20}) {
      const std::string where = "order " + std::to_string(static_cast<int>(order)) + ", at most " +
                                std::to_string(most) + " labels";
      std::vector<plan_part> parts = parts_for(chunks.size());
      int rounds = 0;
      for (std::uint64_t lo = 0; lo < hash_space; ++rounds) {
        const std::uint64_t hi = run_round(chunks, order, 4, lo, hash_space, most, m, parts, where);
        ASSERT_GT(hi, lo) << where;
        lo = hi;
      }
      EXPECT_GT(rounds, 2) << where;
      expect_stars(parts, chunks, m, where);
    }
  }
}

TEST(waiting_union, rounds_that_narrow_inside_one_crowded_hash_partition_lose_no_label) {
  // Every label in one hash partition, as a listing may crowd them: its region partitions fill
  // to their room, and a round's range narrows inside the hash partition, cutting its region
  // partitions part way at every wave that would take it past the limit. Small chunks make many
  // waves, so that many narrowings meet partitions near their room.
  const struct {
    const char* name;
    std::uint64_t share;  // a round may hold the labels over this
    std::size_t wave;
    wave_order order;
  } rows[] = {
      {"half the labels a round, waves of 2", 2, 2, wave_order::far_apart},
      {"a fifth a round, waves of 1 in file order", 5, 1, wave_order::in_file},
      {"a twelfth a round, waves of 3", 12, 3, wave_order::far_apart},
  };
  constexpr unsigned crowded = 0x2A5u << split_bits;  // of a hash partition, whose tags spread it
  for (std::uint64_t file = 0; file < 6; ++file) {
    std::mt19937_64 rng(37 + file);
    // Each label in three chunks side by side, so that a wave brings a third of its labels new
    // and the region grows by its least step, filling its partitions to their room.
    constexpr std::size_t chunk_count = 80, fresh = 40;
    std::vector<label_key> pool(fresh * (chunk_count + 2));
    for (label_key& key : pool) key = key_of_tag(crowded, rng() & tag_mask);
    chunk_labels chunks(chunk_count);
    for (std::size_t c = 0; c < chunk_count; ++c) {
      std::vector<label_key> keys(pool.begin() + c * fresh, pool.begin() + (c + 3) * fresh);
      std::shuffle(keys.begin(), keys.end(), rng);
      for (std::uint64_t i = 0; i < keys.size(); ++i) chunks[c].emplace(keys[i], i);
    }
    const model m = model_of(chunks);
    for (const auto& row : rows) {
      const std::string where = std::string(row.name) + ", file " + std::to_string(file);
      std::vector<plan_part> parts = parts_for(chunks.size());
      for (auto& p : parts) ASSERT_TRUE(p.starred.reset(system_memory(), 3 * fresh));
      int rounds = 0;
      for (std::uint64_t lo = 0; lo < hash_space; ++rounds) {
        const std::uint64_t hi = run_round(chunks, row.order, row.wave, lo, hash_space,
                                           pool.size() / row.share, m, parts, where);
        ASSERT_GT(hi, lo) << where;
        lo = hi;
      }
      EXPECT_GT(rounds, 1) << where;
      expect_stars(parts, chunks, m, where);
    }
  }
}

TEST(waiting_union, labels_handed_on_in_order_star_the_earlier_of_equal_ones) {
  // Each chunk's labels in file order, as a walk hands them on without a table: a label may come
  // more than once in a chunk, and each of its lines but the last is starred.
  std::mt19937_64 rng(19);
  for (int file = 0; file < 20; ++file) {
    std::vector<label_key> keys(1 + file % 5 * 3);
    for (label_key& k : keys) k = rng() & key_mask;
    std::vector<std::vector<std::pair<label_key, std::uint64_t>>> chunks(1 + file % 7);
    for (auto& labels : chunks) {
      const std::size_t count = rng() % 30;
      for (std::uint64_t i = 0; i < count; ++i) labels.emplace_back(keys[rng() % keys.size()], i);
    }
    model m;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      for (const auto& [key, ordinal] : chunks[c]) {
        if (auto it = m.last.find(key); it != m.last.end()) m.starred.insert(it->second);
        m.last[key] = {c, ordinal};
      }
    }
    for (std::uint64_t rounds : {1, 3}) {
      const std::string where =
          "file " + std::to_string(file) + ", " + std::to_string(rounds) + " rounds";
      std::vector<plan_part> parts = parts_for(chunks.size());
      for (std::uint64_t r = 0; r < rounds; ++r) {
        waiting_lists lists;
        ASSERT_TRUE(lists.init(system_memory(), chunks.size(), 1, 64));
        waiting_union u;
        ASSERT_TRUE(u.init(system_memory(), chunks.size(), 64, 1));
        u.start({hash_space * r / rounds, hash_space * (r + 1) / rounds});
        ASSERT_TRUE(lists.start(u.range(), chunks.size()));
        for (std::size_t c = 0; c < chunks.size(); ++c) {
          std::vector<label_key> in_keys;
          std::vector<std::uint64_t> in_ordinals;
          for (const auto& [key, ordinal] : chunks[c]) {
            in_keys.push_back(key);
            in_ordinals.push_back(ordinal);
          }
          waiting_sink& sink = lists.sink(0, c);
          if (c % 2 == 1) {  // a walk that goes back to its start for the table
            ASSERT_TRUE(sink.take_in_order(in_keys.data(), in_ordinals.data(), in_keys.size() / 2));
            sink.give_back_in_order();
          }
          ASSERT_TRUE(sink.take_in_order(in_keys.data(), in_ordinals.data(), in_keys.size()));
          ASSERT_TRUE(lists.file_list(0, c));
        }
        ASSERT_TRUE(testing::merge_whole_wave(u, lists, 0, chunks.size(), 0, parts)) << where;
      }
      for (std::size_t c = 0; c < chunks.size(); ++c) {
        for (const auto& [key, ordinal] : chunks[c]) {
          EXPECT_EQ(parts[c].starred.test(ordinal), m.starred.count({c, ordinal}) == 1)
              << where << ": chunk " << c << ", ordinal " << ordinal;
        }
      }
    }
  }
}

TEST(waiting_union, waves_that_grow_keep_the_last_line_and_star_the_earlier) {
  // Each wave larger than the one before, so that the lists take their slots anew and a wave's
  // first chunk follows from the sizes of those before it; the last wave is cut short.
  std::mt19937_64 rng(23);
  for (int file = 0; file < 30; ++file) {
    const chunk_labels chunks = random_chunks(rng, 2 + file % 23, 1 + file * 3);
    const model m = model_of(chunks);
    for (std::size_t growth : {2, 3}) {
      for (std::uint64_t rounds : {1, 3}) {
        const std::string where = "file " + std::to_string(file) + ", waves growing " +
                                  std::to_string(growth) + " times, " + std::to_string(rounds) +
                                  " rounds";
        std::vector<plan_part> parts = parts_for(chunks.size());
        for (std::uint64_t r = 0; r < rounds; ++r) {
          const std::uint64_t lo = hash_space * r / rounds, hi = hash_space * (r + 1) / rounds;
          EXPECT_EQ(run_round(chunks, wave_order::far_apart, 1, lo, hi, ~std::uint64_t{0}, m, parts,
                              where, growth),
                    hi);
        }
        expect_stars(parts, chunks, m, where);
      }
    }
  }
}

TEST(waiting_union, a_merge_in_small_blocks_keeps_the_last_line_and_stars_the_earlier) {
  // Blocks of one partition, of a few, and of many, their ends falling anywhere in a task's
  // partitions; a range that starts and ends inside hash partitions.
  struct row {
    const char* name;
    std::uint64_t block_bytes;
    std::uint64_t lo, hi;
    unsigned ref_bits;  // 1: 16-byte entries
  };
  const row rows[] = {
      {"a partition a block", 1, 0, hash_space, 0},
      {"a few partitions a block", 40, 0, hash_space, 0},
      {"many partitions a block", 8000, 0, hash_space, 0},
      {"a few a block, a range cut inside partitions", 40, hash_space / 3 + 12345,
       hash_space / 3 * 2 + 777, 0},
      {"a few a block of 16-byte entries", 80, 0, hash_space, 1},
  };
  std::mt19937_64 rng(29);
  for (int file = 0; file < 12; ++file) {
    // Enough labels that many partitions hold a few.
    chunk_labels chunks(2 + file % 5);
    for (auto& labels : chunks) {
      for (std::uint64_t i = 0; i < 900; ++i) labels.emplace(rng() % 6000, i);
    }
    const model m = model_of(chunks);
    for (const row& r : rows) {
      const std::string where = std::string(r.name) + ", file " + std::to_string(file);
      std::vector<plan_part> parts = parts_for(chunks.size());
      for (auto& p : parts) ASSERT_TRUE(p.starred.reset(system_memory(), 900));
      EXPECT_EQ(run_round(chunks, wave_order::far_apart, 2, r.lo, r.hi, ~std::uint64_t{0}, m, parts,
                          where, 1, r.block_bytes, r.ref_bits),
                r.hi);
      for (std::size_t c = 0; c < chunks.size(); ++c) {
        for (const auto& [key, ordinal] : chunks[c]) {
          if (!hash_range{r.lo, r.hi}.holds(spread(key))) continue;
          EXPECT_EQ(parts[c].starred.test(ordinal), m.starred.count({c, ordinal}) == 1)
              << where << ": chunk " << c << ", ordinal " << ordinal;
        }
      }
    }
  }
}

TEST(waiting_union, counts_the_waves_labels_in_its_range_however_narrowed) {
  // A wave of many chunks filed by three threads at random, a third of its labels crowded into
  // two hash partitions, counted against a union that holds the last wave's labels, over a round
  // that starts inside a hash partition and narrows to ends inside one, on one and between
  // them: what count() says the union would hold, and its fullest partition, are those of the
  // lists and the union themselves.
  constexpr std::uint64_t span = hash_range::partition_span;
  constexpr std::size_t slots = 30, most_labels = 2000;
  constexpr unsigned threads = 3;
  const std::uint64_t lo = 40 * span + span / 3;
  std::mt19937_64 rng(71);
  auto random_key = [&] {
    if (rng() % 3 != 0) return static_cast<label_key>(rng() & key_mask);
    const unsigned p = (rng() % 2 == 0 ? 40u : 600u) << split_bits | (rng() & 15);
    return key_of_tag(p, rng() & tag_mask);
  };
  waiting_lists lists;
  ASSERT_TRUE(lists.init(system_memory(), slots, threads, most_labels));
  waiting_union u;
  ASSERT_TRUE(u.init(system_memory(), 2 * slots, most_labels, threads));
  u.start({lo, hash_space});
  std::vector<plan_part> parts = parts_for(2 * slots);
  std::set<label_key> held;  // the union's labels after the first wave
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<label_key> listed;  // every label of the wave's lists, equal ones and all
    ASSERT_TRUE(lists.start(u.range(), slots));
    for (std::size_t slot = 0; slot < slots; ++slot) {
      const std::size_t n = rng() % 4 == 0 ? rng() % 40 : rng() % most_labels;
      std::vector<label_key> keys(n);
      std::vector<std::uint64_t> ordinals(n);
      for (std::size_t i = 0; i < n; ++i) {
        keys[i] = i % 7 == 6 ? keys[i - 1] : random_key();
        ordinals[i] = i;
        if (u.range().holds(spread(keys[i]))) listed.push_back(keys[i]);
      }
      const unsigned worker = static_cast<unsigned>(rng() % threads);
      ASSERT_TRUE(lists.sink(worker, slot).take_in_order(keys.data(), ordinals.data(), n));
      ASSERT_TRUE(lists.file_list(worker, slot));
    }
    if (wave == 0) {
      ASSERT_TRUE(testing::merge_whole_wave(u, lists, 0, slots, slots, parts));
      held.insert(listed.begin(), listed.end());
      continue;
    }
    const std::uint64_t ends[] = {
        hash_space, 700 * span + 1,       600 * span + span / 2,   600 * span,
        41 * span,  40 * span + span / 2, 40 * span + span / 3 + 1};
    for (const std::uint64_t hi : ends) {
      if (hi != hash_space) u.narrow(hi);
      const std::string where = "range ending at " + std::to_string(hi);
      std::map<unsigned, std::uint64_t> in_partition;
      std::uint64_t want = 0;
      auto add = [&](label_key key) {
        const std::uint32_t h = spread(key);
        if (!u.range().holds(h)) return;
        ++want;
        ++in_partition[region_partition_of(h, tag_of(key, h))];
      };
      for (const label_key key : held) add(key);
      for (const label_key key : listed) add(key);
      std::uint64_t fullest = 0;
      for (const auto& [p, n] : in_partition) fullest = std::max(fullest, n);
      EXPECT_EQ(u.count(lists, 0), want) << where;
      EXPECT_EQ(u.fullest(), fullest) << where;
    }
  }
}

TEST(waiting_union, a_growth_to_the_rest_of_the_round_leaves_room_for_every_partition) {
  // Waves of distinct labels, one chunk each: the second wave's growth is sized to the rest of
  // the round, and no partition outgrows it, whether the hash spreads the labels over every
  // partition or a listing crowds them into one hash partition.
  constexpr std::size_t chunks = 8, labels_a_chunk = 600000;
  struct row {
    const char* name;
    bool crowded;
  };
  for (const row r : {row{"spread by the hash", false}, row{"in one hash partition", true}}) {
    std::mt19937_64 rng(31);
    waiting_lists lists;
    ASSERT_TRUE(lists.init(system_memory(), 1, 1, labels_a_chunk)) << r.name;
    waiting_union u;
    ASSERT_TRUE(u.init(system_memory(), chunks, labels_a_chunk, 1)) << r.name;
    u.start({0, hash_space});
    std::vector<plan_part> parts = parts_for(chunks);
    for (auto& p : parts) ASSERT_TRUE(p.starred.reset(system_memory(), labels_a_chunk));
    std::vector<label_key> all, keys(labels_a_chunk);
    std::vector<std::uint64_t> ordinals(labels_a_chunk);
    for (std::size_t c = 0; c < chunks; ++c) {
      for (std::size_t i = 0; i < labels_a_chunk; ++i) {
        keys[i] = r.crowded ? key_of_tag(5u << split_bits, rng() & tag_mask) : rng() & key_mask;
        ordinals[i] = i;
        all.push_back(keys[i]);
      }
      ASSERT_TRUE(lists.start(u.range(), 1));
      ASSERT_TRUE(lists.sink(0, 0).take_in_order(keys.data(), ordinals.data(), labels_a_chunk));
      ASSERT_TRUE(lists.file_list(0, 0));
      u.count(lists, chunks - 1 - c);
      if (c >= 2) {
        EXPECT_FALSE(u.grows()) << r.name << ": grows again at chunk " << c;
      }
      ASSERT_TRUE(testing::merge_whole_wave(u, lists, c, 1, chunks - 1 - c, parts)) << r.name;
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(u.size(), std::unique(all.begin(), all.end()) - all.begin()) << r.name;
  }
}

}  // namespace
}  // namespace tagsift::internal
