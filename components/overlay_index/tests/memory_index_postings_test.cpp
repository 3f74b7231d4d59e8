/*
 * Checks what an in-memory index is filled from: text is cut into lines and hashed to sorted,
 * distinct keys, each key leads to a list of document numbers, and paths are swapped for small
 * symbols. Some expected values are worked out in the test by a simpler route, such as hashing
 * line by line, and compared with what the map returns. The threaded tests share one map and join
 * their threads before reading it. Taking, draining and renumbering change the map, so key lists
 * meant for comparison are read beforehand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "overlay_index/memory_index.hpp"
#include "index_build/memory_index_postings.hpp"

namespace varno {
namespace {

// Hashes each line by itself, so no expected key can span a line break. The hasher appends to
// `keys`, which lets the loop gather all lines before one sort and unique; without those, a key
// found in two lines would appear twice and differ from the distinct list document_keys gives.
std::vector<NgramKey> keys_of_lines(const NgramHasher& hasher, std::vector<std::string_view> lines) {
  std::vector<NgramKey> keys;
  for (auto line : lines) hasher.sparse_ngrams(line, keys);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

TEST(TextRule, RejectsDocumentsWithoutLinesOrKeysOrWithLongLines) {
  NgramPostingMap map(make_sparse_freq_hasher());
  std::vector<NgramKey> scratch;
  struct Case {
    std::string text;
    bool accepted;
  };
  // The mean counts line bytes without their terminators: 3070 + 1 + 1 = 3072 over 3 lines is 1024
  // and passes, 3073 + 1 + 1 = 3075 is 1025 and does not. In the CRLF case, counting the three CRs
  // would also give 3075, so its acceptance shows they are left out.
  const std::vector<Case> cases = {
      {"", false},
      {"\n", false},
      {"ab\ncd\nx\n", false},                                            // no line reaches 3 bytes
      {"abc", true},                                                     // last line without "\n"
      {std::string(3072 - 2, 'a') + "\n" + "b\nc\n", true},              // 3 lines, mean exactly 1024
      {std::string(3075 - 2, 'a') + "\n" + "b\nc\n", false},             // mean 1025
      {std::string(3072 - 2, 'a') + "\r\n" + "b\r\nc\r\n", true},        // CR of CRLF not counted
  };
  for (const auto& c : cases) {
    // Stands in for keys left over from an earlier document, so the empty check below shows that a
    // refusal clears the buffer and does not merely leave it alone.
    scratch.assign({1, 2, 3});
    EXPECT_EQ(map.document_keys(c.text, scratch), c.accepted) << c.text.size() << " bytes";
    if (!c.accepted) {
      EXPECT_TRUE(scratch.empty());
    }
  }
}

TEST(TextRule, SplitsLinesAtNewlineAndDropsTheCarriageReturnBeforeIt) {
  NgramPostingMap map(make_sparse_freq_hasher());
  const auto& hasher = map.hasher();
  std::vector<NgramKey> scratch;
  ASSERT_TRUE(map.document_keys("abcd\r\nefgh", scratch));
  EXPECT_EQ(scratch, keys_of_lines(hasher, {"abcd", "efgh"}));
  // A lone CR stays part of its line.
  ASSERT_TRUE(map.document_keys("ab\rcd\n", scratch));
  EXPECT_EQ(scratch, keys_of_lines(hasher, {"ab\rcd"}));
  // Keys come out sorted and distinct whatever the repeats.
  ASSERT_TRUE(map.document_keys("same line\nsame line\n", scratch));
  EXPECT_TRUE(std::is_sorted(scratch.begin(), scratch.end()));
  EXPECT_EQ(std::adjacent_find(scratch.begin(), scratch.end()), scratch.end());
}

TEST(NgramPostingMap, OrderedFilingKeepsListsAscendingAppendingKeepsArrival) {
  NgramPostingMap ordered(make_sparse_freq_hasher());
  // Document 2 arrives after 5 and must be placed ahead of it, so this filing has to insert and
  // cannot just add at the end.
  for (DocId doc : {5u, 2u, 9u}) ordered.insert_ordered(std::vector<NgramKey>{7}, doc);
  EXPECT_EQ(ordered.get(7), (std::vector<DocId>{2, 5, 9}));
  EXPECT_FALSE(ordered.get(8));

  NgramPostingMap appended(make_sparse_freq_hasher());
  // append leaves the order to the caller: whoever needs an ascending list from it must sort, as
  // the buffered test below does.
  for (DocId doc : {5u, 2u, 9u, 1u, 0u, 3u}) appended.append(std::vector<NgramKey>{7, 11}, doc);
  EXPECT_EQ(appended.get(11), (std::vector<DocId>{5, 2, 9, 1, 0, 3}));
}

TEST(NgramPostingMap, ConcurrentFilingLosesNothingAndDrainsInKeyOrder) {
  NgramPostingMap map(make_sparse_freq_hasher());
  constexpr int kThreads = 8;
  constexpr DocId kDocsPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (DocId i = 0; i < kDocsPerThread; ++i) {
        // Each thread owns its own range, thread t from t * 500 to t * 500 + 499, so no document
        // is filed twice and the 8 ranges together give exactly 0 to 3999.
        const DocId doc = static_cast<DocId>(t) * kDocsPerThread + i;
        std::vector<NgramKey> keys;
        for (int k = 0; k < 40; ++k) keys.push_back(rng() % 5000);
        // The random keys stay below 5000 and cannot collide with this one, so its list must end
        // up with each document exactly once.
        keys.push_back(99999);  // every document
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        map.insert_ordered(keys, doc);
      }
    });
  }
  for (auto& t : threads) t.join();

  auto all = map.get(99999);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), kThreads * kDocsPerThread);
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end()));

  const auto keys = map.sorted_keys();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), map.key_count());
  std::vector<DocId> out;
  std::size_t total = 0;
  for (NgramKey key : keys) {
    ASSERT_TRUE(map.take(key, out)) << key;
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    total += out.size();
  }
  // The list of 99999 alone brings 4000 to the total, so the strict comparison also needs postings
  // from the random keys.
  EXPECT_GT(total, kThreads * kDocsPerThread);
  // Taken keys are gone, and lookups of the others still work past them.
  EXPECT_FALSE(map.take(keys.front(), out));
  map.clear();
  EXPECT_EQ(map.key_count(), 0u);
}

TEST(NgramPostingMap, BufferedAppendsDrainInKeyOrderAndEmptyTheMap) {
  NgramPostingMap map(make_sparse_freq_hasher());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      NgramPostingMap::AppendBuffer buffer(map);
      std::mt19937 rng(100 + t);
      for (DocId i = 0; i < 300; ++i) {
        std::vector<NgramKey> keys;
        for (int k = 0; k < 50; ++k) keys.push_back(static_cast<NgramKey>(rng()));
        // The largest and smallest 32-bit values go into every document, so neither end of the key
        // range may get lost on the way through buffer, map and drain.
        keys.push_back(0xFFFFFFFFu);
        keys.push_back(0);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        buffer.append(keys, static_cast<DocId>(t) * 300 + i);
      }
    });  // the buffer files the rest when it goes
  }
  for (auto& t : threads) t.join();
  // Must come after the joins, because a buffer may still hold postings until its thread ends, and
  // before the drain, which empties the map.
  const auto expected_keys = map.sorted_keys();

  NgramPostingMap::SortedDrain drain(map);
  std::vector<NgramKey> keys;
  std::vector<DocId> docs;
  NgramKey key;
  while (drain.next(key, docs)) {
    keys.push_back(key);
    if (key == 0 || key == 0xFFFFFFFFu) {
      // Threads file their buffers in no fixed order, so the list is sorted before its ends are
      // checked: 4 * 300 documents give 0 to 1199.
      std::sort(docs.begin(), docs.end());
      ASSERT_EQ(docs.size(), 1200u);
      EXPECT_EQ(docs.front(), 0u);
      EXPECT_EQ(docs.back(), 1199u);
    }
  }
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(map.key_count(), 0u);
}

TEST(NgramPostingMap, RenumberingDropsDocumentsAndForgetsEmptiedLists) {
  NgramPostingMap map(make_sparse_freq_hasher());
  // Keys below 2000 hold the documents d < 40 with d % (k % 7 + 1) == 0;
  // keys from 2000 documents 30 and 35; keys from 3000 documents 35 and 39.
  for (DocId doc = 0; doc < 40; ++doc) {
    std::vector<NgramKey> keys;
    // Multiplying by an odd constant modulo a power of two scatters the keys but never makes two
    // of them equal. The products no longer ascend, hence the sort before filing.
    for (NgramKey key = 0; key < 2000; ++key)
      if (doc % (key % 7 + 1) == 0) keys.push_back(key * 2654435761u);
    if (doc == 30 || doc == 35)
      for (NgramKey key = 2000; key < 3000; ++key) keys.push_back(key * 2654435761u);
    if (doc == 35 || doc == 39)
      for (NgramKey key = 3000; key < 4000; ++key) keys.push_back(key * 2654435761u);
    std::sort(keys.begin(), keys.end());
    map.insert_ordered(keys, doc);
  }
  // Odd documents go, even ones close up (d -> d / 2); 35 and anything past
  // the table's end (39 here) go too.
  std::vector<DocId> numbers(39, NgramPostingMap::kDroppedDocument);
  for (DocId doc = 0; doc < 39; doc += 2) numbers[doc] = doc / 2;
  const std::size_t kept = map.renumber(numbers);

  std::size_t total = 0;
  for (NgramKey key = 0; key < 4000; ++key) {
    // Rebuilds the expected list from the filing rule alone. Key 6 is held by multiples of 7, that
    // is 0, 7, 14, 21, 28 and 35; the odd ones go and the rest become 0, 7, 14. Key 2000 keeps
    // only 30, as 15, and key 3000 keeps nothing, so its list must be gone and not merely empty.
    std::vector<DocId> want;
    for (DocId doc = 0; doc < 40; ++doc) {
      const bool held = key < 2000   ? doc % (key % 7 + 1) == 0
                        : key < 3000 ? (doc == 30 || doc == 35)
                                     : (doc == 35 || doc == 39);
      if (held && doc < 39 && doc % 2 == 0) want.push_back(doc / 2);
    }
    const auto got = map.get(key * 2654435761u);
    if (want.empty()) {
      EXPECT_FALSE(got) << key;
    } else {
      ASSERT_TRUE(got) << key;
      EXPECT_EQ(*got, want) << key;
    }
    total += want.size();
  }
  EXPECT_EQ(kept, total);
  EXPECT_EQ(map.key_count(), map.key_count_bound()) << "no table keeps the slots of forgotten lists";
  // Filing goes on as before.
  map.insert_ordered(std::vector<NgramKey>{5}, 100);
  // The highest number left after renumbering is 19 (38 / 2), so 100 belongs at the end of an
  // ascending list.
  EXPECT_EQ(map.get(5)->back(), 100u);
  // With an empty table every document lies past its end, so all of them are dropped.
  EXPECT_EQ(map.renumber({}), 0u);
  EXPECT_EQ(map.key_count(), 0u);
}

TEST(TextRule, LargeDocumentsSortTheSameAsSmallOnes) {
  NgramPostingMap map(make_sparse_freq_hasher());
  std::string text;
  std::mt19937 rng(3);
  for (int line = 0; line < 400; ++line) {
    // The bytes run from 33 to 122, so no line holds a stray newline or CR and each is exactly 60
    // bytes long.
    for (int c = 0; c < 60; ++c) text.push_back(static_cast<char>('!' + rng() % 90));
    text.push_back('\n');
  }
  std::vector<NgramKey> scratch;
  ASSERT_TRUE(map.document_keys(text, scratch));
  ASSERT_GT(scratch.size(), 1024u);
  std::vector<NgramKey> expected;
  map.hasher().sparse_ngrams("", expected);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    map.hasher().sparse_ngrams(std::string_view(text).substr(start, nl - start), expected);
    // Every line was written with a closing newline, so find always succeeds here and this
    // addition cannot wrap around from npos.
    start = nl + 1;
  }
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(scratch, expected);
}

TEST(PathInterner, SymbolsCountFromOneAndStopAtTheSixteenBitBound) {
  PathInterner paths;
  EXPECT_FALSE(paths.resolve(0));
  EXPECT_FALSE(paths.resolve(1));
  for (std::size_t i = 0; i < PathInterner::kMaxSymbols; ++i) {
    auto symbol = paths.get_or_intern("p/" + std::to_string(i));
    ASSERT_TRUE(symbol);
    ASSERT_EQ(*symbol, i + 1);
  }
  // Text i has symbol i + 1, so "p/17" gives 18. Asking again for a known text still works once
  // the interner is full; only new texts are turned away.
  EXPECT_EQ(paths.get_or_intern("p/17"), PathInterner::Symbol{18});
  EXPECT_EQ(paths.get("p/65534"), PathInterner::Symbol{65535});
  EXPECT_EQ(paths.resolve(65535), "p/65534");
  // Full: a new text gets no symbol rather than a wrapped one.
  EXPECT_FALSE(paths.get_or_intern("one more"));
  EXPECT_FALSE(paths.get("one more"));
}

}  // namespace
}  // namespace varno
