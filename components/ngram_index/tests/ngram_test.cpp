#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "ngram_crc32c.hpp"
#include "ngram_index/ngram.hpp"

namespace varno {
namespace {

const std::vector<std::string_view> kAllIds = {kSparseFreqId, kSparseFreqInvId, kSparseFreqTinyId,
                                               kSparseCrc32Id};

TEST(Crc32c, KnownVectorsOnBothBackEnds) {
  std::string zeros(32, '\0'), ones(32, '\xFF'), ascending(32, '\0');
  for (int i = 0; i < 32; ++i) ascending[i] = static_cast<char>(i);
  const std::vector<std::pair<std::string, std::uint32_t>> vectors = {
      {"", 0x00000000u},
      {"123456789", 0xE3069283u},
      {zeros, 0x8A9136AAu},
      {ones, 0x62A8AB43u},
      {ascending, 0x46DD794Eu},
  };
  for (const auto& [input, expected] : vectors) {
    EXPECT_EQ(detail::crc32c_table(input), expected) << input.size();
    EXPECT_EQ(crc32c(input), expected) << input.size();
    if (detail::crc32c_hardware_available()) {
      EXPECT_EQ(detail::crc32c_hardware(input), expected) << input.size();
    }
  }
  // Every length and alignment the word loops meet.
  std::mt19937 rng(7);
  std::string buf(300, '\0');
  for (auto& c : buf) c = static_cast<char>(rng());
  for (std::size_t start = 0; start < 9; ++start)
    for (std::size_t len = 0; start + len <= buf.size(); len += 7) {
      const std::string_view s(buf.data() + start, len);
      if (detail::crc32c_hardware_available()) {
        ASSERT_EQ(detail::crc32c_hardware(s), detail::crc32c_table(s)) << start << "/" << len;
      }
    }
}

// The list is data that every index on disk depends on: any change must be
// a deliberate format change.
TEST(BigramTable, IsPinned) {
  const auto list = bigrams_by_frequency();
  const std::string_view bytes(reinterpret_cast<const char*>(list.data()), 2 * kBigramCount);
  std::uint64_t fnv = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) fnv = (fnv ^ c) * 0x100000001b3ull;
  EXPECT_EQ(crc32c(bytes), 0xc93c2fecu) << std::hex << crc32c(bytes);
  EXPECT_EQ(fnv, 0x89b18b0ad2738406ull) << std::hex << fnv;
}

TEST(BigramTable, FixedRanksAndCounts) {
  const auto list = bigrams_by_frequency();
  auto pair = [&](std::size_t r) { return std::string{char(list[r][0]), char(list[r][1])}; };
  const std::vector<std::pair<std::size_t, std::string>> fixed = {
      {0, "  "},  {1, "\n "},   {2, "in"},     {3, "er"},          {4, "on"},
      {5, "\t\t"}, {6, "re"},   {7, "e "},     {8, ", "},          {9, ";\n"},
      {25, "th"}, {123, "()"}, {1503, "{}"}, {1351, " \xD0"}, {2227, "\xC3\xA9"},
      {26499, std::string("(\x12")}};
  for (const auto& [rank, text] : fixed) EXPECT_EQ(pair(rank), text) << rank;

  std::set<std::pair<int, int>> distinct;
  std::size_t ascii = 0, first_non_ascii = kBigramCount;
  for (std::size_t r = 0; r < kBigramCount; ++r) {
    distinct.insert({list[r][0], list[r][1]});
    if (list[r][0] < 0x80 && list[r][1] < 0x80) ++ascii;
    else first_non_ascii = std::min(first_non_ascii, r);
  }
  EXPECT_EQ(distinct.size(), kBigramCount);
  EXPECT_EQ(ascii, 10518u);
  EXPECT_EQ(first_non_ascii, 1351u);
}

TEST(BigramTable, RankTables) {
  const auto ranks = bigram_ranks();
  const auto tiny = bigram_ranks_tiny();
  EXPECT_EQ(ranks[0], 26500);  // 0x00 0x00 is unlisted and first in index order
  EXPECT_EQ(tiny[0], 26500);
  EXPECT_EQ(ranks[' ' + 256 * ' '], 0);
  EXPECT_EQ(tiny[' ' + 128 * ' '], 0);
  EXPECT_EQ(ranks['}' * 256 + '{'], 1503);
  // Unlisted entries take 26,500 to 65,535 (full table) / 32,365 (tiny), each once.
  std::vector<std::uint16_t> sorted(ranks.begin(), ranks.end());
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  std::vector<std::uint16_t> unlisted;
  for (auto r : tiny)
    if (r >= 26500) unlisted.push_back(r);
  ASSERT_EQ(unlisted.size(), 5866u);
  for (std::size_t i = 0; i < unlisted.size(); ++i) EXPECT_EQ(unlisted[i], 26500 + i);
}

TEST(NgramHasher, FromIdIsExact) {
  for (auto id : kAllIds) {
    auto h = NgramHasher::from_id(id);
    ASSERT_TRUE(h) << id;
    EXPECT_EQ(h->id(), id);
    EXPECT_EQ(h->clone_boxed()->id(), id);
  }
  for (std::string_view bad : {"zevaza-sparse-freq ", "Zevaza-sparse-freq", "zevaza-sparse-fre",
                               "", "zevaza-sparse-crc3", "sparse-freq"})
    EXPECT_FALSE(NgramHasher::from_id(bad)) << bad;
  EXPECT_EQ(make_sparse_freq_hasher()->id(), kSparseFreqId);
}

TEST(NgramHasher, PairWeights) {
  auto freq = NgramHasher::from_id(kSparseFreqId);
  auto inv = NgramHasher::from_id(kSparseFreqInvId);
  auto tiny = NgramHasher::from_id(kSparseFreqTinyId);
  auto crc = NgramHasher::from_id(kSparseCrc32Id);
  EXPECT_EQ(freq->pair_weight(0xC3, 0xA9), 0xA9C30000u);
  EXPECT_EQ(tiny->pair_weight(0xC3, 0xA9), 0x54C30000u);
  EXPECT_EQ(freq->pair_weight(' ', ' '), 0u);
  EXPECT_EQ(freq->pair_weight(0, 0), 26500u);
  EXPECT_EQ(tiny->pair_weight(0, 0), 26500u);
  EXPECT_EQ(inv->pair_weight(' ', ' '), 0xFFFFFFFFu);
  EXPECT_EQ(crc->pair_weight('a', 'b'), crc32c("ab"));
  // Non-ASCII pairs outweigh every ASCII pair, except under the inverse.
  std::uint32_t max_ascii = 0, min_ascii_inv = 0xFFFFFFFFu;
  for (int b0 = 0; b0 < 128; ++b0)
    for (int b1 = 0; b1 < 128; ++b1) {
      max_ascii = std::max({max_ascii, freq->pair_weight(b0, b1), tiny->pair_weight(b0, b1)});
      min_ascii_inv = std::min(min_ascii_inv, inv->pair_weight(b0, b1));
    }
  for (auto [b0, b1] : {std::pair{0x80, 0x00}, {0x00, 0x80}, {0xFF, 0xFF}, {'a', 0xD0}}) {
    EXPECT_GT(freq->pair_weight(b0, b1), max_ascii);
    EXPECT_GT(tiny->pair_weight(b0, b1), max_ascii);
    EXPECT_LT(inv->pair_weight(b0, b1), min_ascii_inv);
  }
}

// Brute-force definition: s[p, q+2) for pair positions p < q whose inner
// pairs all weigh less than both ends; one entry per position.
std::vector<NgramKey> brute_force_sparse(const NgramHasher& h, std::string_view s) {
  std::vector<NgramKey> keys;
  if (s.size() < 3) return keys;
  std::vector<std::uint32_t> w(s.size() - 1);
  for (std::size_t i = 0; i + 1 < s.size(); ++i) w[i] = h.pair_weight(s[i], s[i + 1]);
  for (std::size_t p = 0; p < w.size(); ++p)
    for (std::size_t q = p + 1; q < w.size(); ++q) {
      bool ok = true;
      for (std::size_t k = p + 1; k < q && ok; ++k) ok = w[k] < w[p] && w[k] < w[q];
      if (ok) keys.push_back(crc32c(s.substr(p, q - p + 2)));
    }
  return keys;
}

std::string random_text(std::mt19937& rng, std::size_t max_len) {
  // Small alphabets make ties between equal weights common.
  static const std::string alphabets[] = {"ab", "abc ", "a \n\t{}()", "xyz\xC3\xA9\xD0"};
  const std::string& alphabet = alphabets[rng() % 5 % 4];
  const bool any_byte = rng() % 5 == 0;
  std::string s(rng() % (max_len + 1), '\0');
  for (auto& c : s) c = any_byte ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
  return s;
}

TEST(SparseNgrams, MatchesBruteForceDefinition) {
  std::mt19937 rng(1234);
  for (auto id : kAllIds) {
    auto h = NgramHasher::from_id(id);
    for (int iter = 0; iter < 400; ++iter) {
      const std::string s = random_text(rng, 60);
      std::vector<NgramKey> got;
      h->sparse_ngrams(s, got);
      auto want = brute_force_sparse(*h, s);
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      ASSERT_EQ(got, want) << id << " input size " << s.size();
    }
  }
}

TEST(SparseNgrams, EdgeCases) {
  auto h = make_sparse_freq_hasher();
  for (std::string_view s : {"", "a", "ab"}) {
    std::vector<NgramKey> out;
    h->sparse_ngrams(s, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(h->sparse_ngrams_with_text(s).empty());
    EXPECT_TRUE(h->covering_ngrams(s).empty());
    EXPECT_TRUE(h->covering_ngrams_with_text(s).empty());
  }
  // Exactly 3 bytes: the whole input, from both extractions.
  std::vector<NgramKey> out{42};
  h->sparse_ngrams("abc", out);
  EXPECT_EQ(out, (std::vector<NgramKey>{42, crc32c("abc")}));  // appends, keeps prior content
  EXPECT_EQ(h->covering_ngrams("abc"), std::vector<NgramKey>{crc32c("abc")});
  // A repeated byte: only its 3-byte substrings, n - 2 times.
  out.clear();
  const std::string zs(10, 'z');
  h->sparse_ngrams(zs, out);
  EXPECT_EQ(out, std::vector<NgramKey>(8, crc32c("zzz")));
  const auto map = h->sparse_ngrams_with_text(zs);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second, "zzz");
}

TEST(SparseNgrams, EqualEndWeights) {
  // "xyxy": both end pairs are "xy"; it is a sparse n-gram exactly when the
  // inner pair "yx" is strictly lighter.
  for (auto id : kAllIds) {
    auto h = NgramHasher::from_id(id);
    int emitted = 0, skipped = 0;
    for (std::string pair : {"ab", "ba", "e ", " e", "()", ")(", "in", "ni"}) {
      const std::string s = pair + pair;
      const bool lighter = h->pair_weight(pair[1], pair[0]) < h->pair_weight(pair[0], pair[1]);
      auto m = h->sparse_ngrams_with_text(s);
      const bool found = m.count(crc32c(s)) == 1;
      EXPECT_EQ(found, lighter) << id << " " << s;
      (found ? emitted : skipped)++;
    }
    EXPECT_GT(emitted, 0) << id;
    EXPECT_GT(skipped, 0) << id;
  }
}

TEST(CoveringNgrams, PropertiesAgainstSparseSet) {
  std::mt19937 rng(99);
  for (auto id : kAllIds) {
    auto h = NgramHasher::from_id(id);
    for (int iter = 0; iter < 400; ++iter) {
      const std::string s = random_text(rng, 120);
      const auto cover = h->covering_ngrams(s);
      ASSERT_TRUE(std::is_sorted(cover.begin(), cover.end()));
      ASSERT_EQ(std::adjacent_find(cover.begin(), cover.end()), cover.end());
      if (s.size() < 3) {
        EXPECT_TRUE(cover.empty());
        continue;
      }
      // Subset of the sparse n-grams of the literal and of any text holding it.
      const std::string outer = random_text(rng, 20) + s + random_text(rng, 20);
      std::vector<NgramKey> sparse;
      h->sparse_ngrams(outer, sparse);
      std::sort(sparse.begin(), sparse.end());
      for (auto key : cover)
        ASSERT_TRUE(std::binary_search(sparse.begin(), sparse.end(), key)) << id;

      const auto with_text = h->covering_ngrams_with_text(s);
      ASSERT_EQ(with_text.size(), cover.size());
      std::vector<bool> covered(s.size(), false);
      for (const auto& [key, text] : with_text) {
        ASSERT_LE(text.size(), 30u);
        ASSERT_GE(text.size(), 3u);
        ASSERT_EQ(key, crc32c(text));
        ASSERT_TRUE(std::binary_search(cover.begin(), cover.end(), key));
        for (auto pos = s.find(text); pos != std::string::npos; pos = s.find(text, pos + 1))
          std::fill(covered.begin() + pos, covered.begin() + pos + text.size(), true);
      }
      ASSERT_TRUE(std::all_of(covered.begin(), covered.end(), [](bool b) { return b; }))
          << id << " size " << s.size();
    }
  }
}

TEST(CoveringNgrams, LongInputsStayShortWhileSparseDoesNot) {
  auto h = make_sparse_freq_hasher();
  // Heavy ends around a long light run: sparse yields the whole span.
  const std::string s = "\xC3\xA9" + std::string(40, ' ') + "\xC3\xA9";
  auto sparse = h->sparse_ngrams_with_text(s);
  EXPECT_TRUE(std::any_of(sparse.begin(), sparse.end(),
                          [](const auto& kv) { return kv.second.size() > 30; }));
  for (const auto& [key, text] : h->covering_ngrams_with_text(s)) EXPECT_LE(text.size(), 30u);
}

}  // namespace
}  // namespace varno
