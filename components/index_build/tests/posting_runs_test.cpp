// The compact posting forms of the memory-bounded build: runs in pool
// blocks and segment sections, round trips at the edges of their fields,
// and the pool handing back its free slabs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "posting_runs.hpp"

namespace varno::posting_runs {
namespace {

PairVector sorted_distinct(PairVector pairs) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

TEST(PostingRuns, RunsAndSectionsGiveBackWhatWasFiled) {
  std::mt19937 rng(7);
  PairVector many;
  for (int i = 0; i < 20000; ++i) many.push_back(make_pair(rng(), 1000 + rng() % 5000));
  struct Case {
    const char* name;
    PairVector pairs;
    DocId base;
  };
  const std::vector<Case> cases = {
      {"extreme keys, widest document span",
       {make_pair(0, 5), make_pair(0xffffffffu, 5), make_pair(0xffffffffu, 5 + kRunDocSpan - 1),
        make_pair(1u << 20, 6), make_pair((1u << 20) - 1, 6)},
       5},
      {"high document numbers", {make_pair(42, 0xfff00000u), make_pair(42, 0xffffffffu)}, 0xfff00000u},
      {"repeats and unordered documents", {make_pair(9, 3), make_pair(9, 1), make_pair(9, 3), make_pair(8, 2)}, 1},
      {"many runs of blocks", many, 1000},
  };
  BlockPool pool;
  for (const auto& c : cases) {
    const posting_runs::Run run = encode_run(pool, c.pairs, c.base);
    PairVector from_run;
    PairVector from_sections;
    PairVector scratch;
    for (std::size_t shard = 0; shard < kShards; ++shard) {
      PairVector section;
      decode_run_section(run, shard, section);
      for (const std::uint64_t p : section) ASSERT_EQ(shard_of(pair_key(p)), shard) << c.name;
      from_run.insert(from_run.end(), section.begin(), section.end());
      // The shard's pairs sorted and encoded as a segment section.
      sort_pairs(section, scratch);
      drop_repeats(section);
      ASSERT_EQ(section, sorted_distinct(section)) << c.name;
      std::string bytes;
      encode_section(section, bytes);
      ASSERT_TRUE(decode_section(bytes, "segment", from_sections).has_value()) << c.name;
    }
    EXPECT_EQ(sorted_distinct(from_run), sorted_distinct(c.pairs)) << c.name;
    EXPECT_EQ(from_sections, sorted_distinct(c.pairs)) << c.name;
    pool.give_back(run.blocks);
  }
}

TEST(PostingRuns, SortedByKeyThenDocument) {
  std::mt19937 rng(11);
  const auto random_pairs = [&](std::size_t n, std::uint32_t key_mask, std::uint32_t key_base, std::uint32_t docs) {
    PairVector pairs;
    for (std::size_t i = 0; i < n; ++i) pairs.push_back(make_pair(key_base | (rng() & key_mask), rng() % docs));
    return pairs;
  };
  // Runs as workers file them: each run's documents ascend, runs overlap.
  PairVector interleaved_runs;
  for (DocId run = 0; run < 16; ++run)
    for (DocId doc = run; doc < 4000; doc += 16)
      for (int k = 0; k < 3; ++k) interleaved_runs.push_back(make_pair((0x7au << 20) | (rng() & 0xfff), doc));
  PairVector one_key_descending;
  for (DocId doc = 3000; doc-- > 0;) one_key_descending.push_back(make_pair(77, doc));
  PairVector short_groups_descending;
  for (DocId doc = 40; doc-- > 0;)
    for (NgramKey key = 0; key < 100; ++key) short_groups_descending.push_back(make_pair(key * 4096, doc));
  const std::vector<std::pair<const char*, PairVector>> cases = {
      {"one key range", random_pairs(5000, 0xfffff, 0x123u << 20, 100000)},
      {"one key range, recent documents only", random_pairs(5000, 0xfffff, 0x321u << 20, 8000)},
      {"keys over all 32 bits, documents to the top", random_pairs(5000, 0xffffffffu, 0, 0xffffffffu)},
      {"keys differing in high bits only", random_pairs(3000, 0xf0000000u, 0x5a5a5, 50)},
      {"worker runs interleaving their documents", interleaved_runs},
      {"one key, documents descending", one_key_descending},
      {"short groups, documents descending", short_groups_descending},
      {"below the radix minimum", random_pairs(100, 0xff, 0, 10)},
  };
  PairVector scratch;
  for (auto [name, pairs] : cases) {
    PairVector expected = pairs;
    std::sort(expected.begin(), expected.end());
    sort_pairs(pairs, scratch);
    EXPECT_EQ(pairs, expected) << name;
  }
}

TEST(PostingRuns, DamagedSectionsAreErrors) {
  std::string bytes;
  encode_section(PairVector{make_pair(3, 1), make_pair(3, 2), make_pair(70000, 9)}, bytes);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut short", bytes.substr(0, bytes.size() - 1)},
      {"count beyond the bytes", std::string("\x03\x7f\x01", 3)},
      {"zero count", std::string("\x03\x00", 2)},
      {"varint over 32 bits", std::string("\xff\xff\xff\xff\x7f\x01\x01", 7)},
      {"key past 32 bits", std::string("\xff\xff\xff\xff\x0f\x01\x01\x01\x01\x01", 10)},
  };
  for (const auto& [name, damaged] : cases) {
    PairVector pairs;
    auto decoded = decode_section(damaged, "segment_7.bin", pairs);
    ASSERT_FALSE(decoded.has_value()) << name;
    EXPECT_EQ(decoded.error().message(), "damaged spill file segment_7.bin") << name;
  }
}

TEST(PostingRuns, SectionsReadBelowBoundsGiveTheWholeSectionInParts) {
  PairVector pairs;
  for (NgramKey key = 100; key < 4000; key += 37)
    for (DocId doc = key % 5; doc < 40; doc += 3) pairs.push_back(make_pair(key, doc));
  std::string bytes;
  encode_section(pairs, bytes);
  const std::vector<std::pair<const char*, std::vector<std::uint64_t>>> cases = {
      {"one bound past every key", {std::uint64_t{1} << 32}},
      {"bounds between keys, on keys and repeated", {50, 137, 137, 1000, 1001, 3999, std::uint64_t{1} << 32}},
      {"every key its own part", {}},
  };
  for (const auto& [name, given] : cases) {
    std::vector<std::uint64_t> bounds = given;
    if (bounds.empty()) {
      for (NgramKey key = 101; key < 4000; key += 37) bounds.push_back(key);
      bounds.push_back(std::uint64_t{1} << 32);
    }
    SectionReader reader(bytes, "segment_1.bin");
    PairVector got;
    for (const std::uint64_t bound : bounds) {
      const std::size_t before = got.size();
      ASSERT_TRUE(reader.decode_below(bound, got).has_value()) << name;
      for (std::size_t i = before; i < got.size(); ++i) ASSERT_LT(pair_key(got[i]), bound) << name;
    }
    EXPECT_TRUE(reader.at_end()) << name;
    EXPECT_EQ(got, pairs) << name;
  }
  // Damage past a part's bound is still found by the part that reaches it.
  std::string damaged = bytes.substr(0, bytes.size() - 1);
  SectionReader reader(damaged, "segment_1.bin");
  PairVector got;
  ASSERT_TRUE(reader.decode_below(1000, got).has_value());
  EXPECT_FALSE(reader.decode_below(std::uint64_t{1} << 32, got).has_value());
}

TEST(PostingRuns, PoolReusesBlocksAndHandsBackWhollyFreeSlabs) {
  BlockPool pool;
  std::vector<char*> first;
  for (int i = 0; i < 300; ++i) first.push_back(pool.take());
  const std::uint64_t held = pool.held_bytes();
  pool.give_back(first);
  // Reused, not allocated again.
  std::vector<char*> second;
  for (int i = 0; i < 300; ++i) second.push_back(pool.take());
  EXPECT_EQ(pool.held_bytes(), held);
  // The lowest blocks are taken first, so a few blocks in use keep only
  // the slabs they lie in.
  pool.give_back(second);
  std::vector<char*> kept;
  for (int i = 0; i < 5; ++i) kept.push_back(pool.take());
  pool.release_free_slabs();
  EXPECT_GT(pool.held_bytes(), 0u);
  EXPECT_LT(pool.held_bytes(), held);
  for (char* block : kept) block[BlockPool::kBlockSize - 1] = 1;  // still usable
  pool.give_back(kept);
  pool.release_free_slabs();
  EXPECT_EQ(pool.held_bytes(), 0u);
}

}  // namespace
}  // namespace varno::posting_runs
