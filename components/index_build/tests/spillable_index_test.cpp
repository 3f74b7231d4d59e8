// The spillable posting store: size estimate, spills to segment files, the
// merged stream and the life of the spill directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "index_build/spillable_index.hpp"
#include "test_support/scratch.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;

class SpillTempDir : public test_support::ScratchDir {
 public:
  SpillTempDir() : test_support::ScratchDir("varno-spilltest") {}
};

// Tests that fill a store lower the floor so that spills come sooner.
constexpr std::uint64_t kSmallLimit = 1 << 20;

std::unique_ptr<SpillableIndex> make_store(const fs::path& parent, std::uint64_t limit = 0,
                                           std::uint64_t floor = kMinSpillMemoryLimit) {
  auto store = SpillableIndex::create(parent, limit, make_sparse_freq_hasher(), {}, floor);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().to_string());
  return store ? std::move(*store) : nullptr;
}

using Postings = std::map<NgramKey, std::vector<DocId>>;

std::expected<Postings, IndexError> drain(MergedPostings& stream) {
  Postings out;
  NgramKey key = 0;
  std::vector<DocId> ids;
  std::optional<NgramKey> previous;
  for (;;) {
    auto more = stream.next(key, ids);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    EXPECT_TRUE(!previous || *previous < key) << "keys not strictly ascending";
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "repeated id";
    previous = key;
    out[key] = ids;
  }
  return out;
}

// Fills a store with `docs` documents of pseudo-random keys and returns the
// postings it must produce.
Postings fill(SpillableIndex& store, std::uint32_t docs, std::uint32_t keys_per_doc, std::uint32_t key_space,
              unsigned seed) {
  Postings expected;
  std::mt19937 rng(seed);
  for (std::uint32_t d = 0; d < docs; ++d) {
    std::set<NgramKey> keys;
    while (keys.size() < keys_per_doc) keys.insert(rng() % key_space);
    const DocId doc = store.register_document("doc" + std::to_string(d));
    const std::vector<NgramKey> list(keys.begin(), keys.end());
    EXPECT_TRUE(store.insert_postings(doc, list).has_value());
    for (NgramKey k : list) expected[k].push_back(doc);
  }
  return expected;
}

TEST(SpillableIndex, TheEstimateCountsFilersAndRunsAndTheLimitHasAFloor) {
  SpillTempDir tmp;
  auto store = make_store(tmp.path(), 1024);
  EXPECT_EQ(store->memory_limit(), kMinSpillMemoryLimit);
  EXPECT_EQ(store->estimated_bytes(), 0u);
  const std::size_t capacity = store->filer_capacity();
  std::uint64_t with_filer = 0;
  {
    SpillableIndex::Filer filer(*store);
    with_filer = store->estimated_bytes();
    EXPECT_GE(with_filer, capacity * sizeof(std::uint64_t));
    // A full buffer becomes a run of 5 bytes a pair (and its section table).
    std::vector<NgramKey> keys(capacity);
    for (std::size_t i = 0; i < capacity; ++i) keys[i] = static_cast<NgramKey>(i * 2654435761u);
    ASSERT_TRUE(filer.file(store->register_document("p"), keys).has_value());
    const std::uint64_t run = store->estimated_bytes() - with_filer;
    EXPECT_GE(run, capacity * 5);
    EXPECT_LT(run, capacity * 6 + 64 * 1024);
  }
  // The filer's buffer is no longer counted; its run is.
  EXPECT_LT(store->estimated_bytes(), with_filer);
  EXPECT_GT(store->estimated_bytes(), 0u);
  EXPECT_TRUE(store->segments().empty());
}

TEST(SpillableIndex, NameOfSpillDirectoryAndRemovalWithTheStore) {
  SpillTempDir tmp;
  fs::path dir;
  {
    auto store = make_store(tmp.path());
    dir = store->spill_dir();
    EXPECT_EQ(dir.parent_path(), tmp.path());
    const std::string name = dir.filename().string();
    ASSERT_EQ(name.size(), 18u);
    EXPECT_TRUE(name.starts_with("varno-spill-"));
    EXPECT_TRUE(std::all_of(name.begin() + 12, name.end(), [](char c) { return std::isalnum(c); }));
    EXPECT_TRUE(fs::is_directory(dir));
  }
  EXPECT_FALSE(fs::exists(dir));
  // A parent that does not exist fails the creation.
  auto missing = SpillableIndex::create(tmp.path() / "missing", 0, make_sparse_freq_hasher(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
}

TEST(SpillableIndex, WithoutSpillTheStreamIsTheSortedMap) {
  SpillTempDir tmp;
  auto store = make_store(tmp.path());
  const Postings expected = fill(*store, 300, 20, 1000, 1);
  const fs::path dir = store->spill_dir();
  auto finished = SpillableIndex::into_merged_postings(std::move(store));
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->documents.size(), 300u);
  EXPECT_EQ(finished->hasher_id, kSparseFreqId);
  EXPECT_TRUE(fs::is_empty(dir));
  auto got = drain(finished->postings);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, expected);
  { auto drop = std::move(finished->postings); }
  EXPECT_FALSE(fs::exists(dir));
}

// Files documents of one key each until the store has written `segments`
// segments; the keys filed, in document order.
std::vector<NgramKey> fill_until_segments(SpillableIndex& store, std::size_t segments) {
  std::vector<NgramKey> keys;
  while (store.segments().size() < segments) {
    const NgramKey key[] = {static_cast<NgramKey>(keys.size() * 2654435761u)};
    EXPECT_TRUE(store.insert_postings(store.register_document("d"), key).has_value());
    keys.push_back(key[0]);
  }
  return keys;
}

TEST(SpillableIndex, SpillsAtTheLimitAndMergesEverySegment) {
  SpillTempDir tmp;
  auto store = make_store(tmp.path(), kSmallLimit, kSmallLimit);
  auto keys = fill_until_segments(*store, 2);
  for (int i = 0; i < 10; ++i) {
    const NgramKey key[] = {static_cast<NgramKey>(keys.size() * 2654435761u)};
    ASSERT_TRUE(store->insert_postings(store->register_document("d"), key).has_value());
    keys.push_back(key[0]);
  }
  const auto segments = store->segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].filename(), "segment_00000000.bin");
  EXPECT_EQ(segments[1].filename(), "segment_00000001.bin");
  // A segment holds what the runs held, sorted and encoded: far less than
  // the limit that made it.
  EXPECT_GT(fs::file_size(segments[0]), 0u);
  EXPECT_LT(fs::file_size(segments[0]), kSmallLimit);
  auto finished = SpillableIndex::into_merged_postings(std::move(store));
  ASSERT_TRUE(finished.has_value());
  // The runs still in memory became a third segment: the merge holds none.
  EXPECT_TRUE(fs::exists(finished->postings.spill_dir() / "segment_00000002.bin"));
  // Key i holds document i alone.
  std::vector<std::pair<NgramKey, DocId>> expected;
  for (std::size_t i = 0; i < keys.size(); ++i) expected.emplace_back(keys[i], static_cast<DocId>(i));
  std::sort(expected.begin(), expected.end());
  NgramKey key = 0;
  std::vector<DocId> ids;
  std::size_t n = 0;
  for (;; ++n) {
    auto more = finished->postings.next(key, ids);
    ASSERT_TRUE(more.has_value());
    if (!*more) break;
    ASSERT_LT(n, expected.size());
    ASSERT_EQ(key, expected[n].first);
    ASSERT_EQ(ids, std::vector<DocId>{expected[n].second});
  }
  EXPECT_EQ(n, expected.size());
}

TEST(SpillableIndex, LargeSpillsAreWrittenInPartsAndTheMergeGivesBackWhatItRead) {
  // A 12 MB store spills as several segment files at once, numbered without
  // gaps; the merge cuts what it has read out of them as it goes.
  constexpr std::uint32_t kKeySpace = 1 << 20;
  SpillTempDir tmp;
  auto store = make_store(tmp.path(), 12 << 20, 1);
  const Postings expected = fill(*store, 300, 10000, kKeySpace, 5);
  const auto segments = store->segments();
  ASSERT_GE(segments.size(), 2u);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "segment_%08zu.bin", i);
    EXPECT_EQ(segments[i].filename(), name);
  }
  auto finished = SpillableIndex::into_merged_postings(std::move(store));
  ASSERT_TRUE(finished.has_value());
  Postings got;
  NgramKey key = 0;
  std::vector<DocId> ids;
  bool looked = false;
  for (;;) {
    auto more = finished->postings.next(key, ids);
    ASSERT_TRUE(more.has_value()) << more.error().to_string();
    if (!*more) break;
    got[key] = ids;
    if (!looked && key >= kKeySpace / 2) {
      // Halfway: some file holds fewer blocks than its size.
      looked = true;
      std::size_t cut = 0;
      for (const auto& path : segments) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        if (static_cast<std::uint64_t>(st.st_blocks) * 512 + (1 << 20) < static_cast<std::uint64_t>(st.st_size)) ++cut;
      }
      EXPECT_GT(cut, 0u);
    }
  }
  EXPECT_TRUE(looked);
  EXPECT_TRUE(got == expected);
  // Every key lies in the first key range: 3 million pairs, merged a part
  // of them at a time.
  EXPECT_GT(finished->postings.largest_part(), 0u);
  EXPECT_LE(finished->postings.largest_part(), 2 * kMergePartPairs);
}

TEST(SpillableIndex, LargeDocumentsSpillBetweenTheirPartsAndBothStreamsAgree) {
  // 30,000 keys a document fill several runs: stores spill inside
  // documents, so that a key's ids come from several segments.
  constexpr std::uint32_t kDocs = 6;
  constexpr std::uint64_t kLimit = 1 << 20;
  SpillTempDir tmp;
  auto by_key = make_store(tmp.path(), kLimit, 1);
  auto by_batch = make_store(tmp.path(), kLimit, 1);
  const Postings expected = fill(*by_key, kDocs, 30000, 100000, 11);
  ASSERT_EQ(fill(*by_batch, kDocs, 30000, 100000, 11), expected);
  EXPECT_GT(by_key->segments().size(), kDocs);

  auto keyed = SpillableIndex::into_merged_postings(std::move(by_key));
  ASSERT_TRUE(keyed.has_value());
  auto got = drain(keyed->postings);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE(*got == expected);

  // Batches: ascending keys, each record the encoding of the key's ids.
  auto batched = SpillableIndex::into_merged_postings(std::move(by_batch));
  ASSERT_TRUE(batched.has_value());
  auto next = expected.begin();
  std::uint64_t postings = 0;
  EncodedPostingBatch batch;
  for (;;) {
    auto more = batched->postings.next_batch(batch);
    ASSERT_TRUE(more.has_value()) << more.error().to_string();
    if (!*more) break;
    ASSERT_EQ(batch.keys.size(), batch.lengths.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < batch.keys.size(); ++i, ++next) {
      ASSERT_NE(next, expected.end());
      ASSERT_EQ(batch.keys[i], next->first);
      EXPECT_EQ(batch.records.substr(offset, batch.lengths[i]), index_format::encode_posting_record(next->second));
      offset += batch.lengths[i];
    }
    EXPECT_EQ(offset, batch.records.size());
    postings += batch.postings;
  }
  EXPECT_EQ(next, expected.end());
  EXPECT_EQ(postings, kDocs * 30000u);
  // The first key range holds all 180,000 pairs; they are merged in parts.
  EXPECT_LT(batched->postings.largest_part(), postings);
}

TEST(SpillableIndex, ConcurrentSpillingGivesTheSameUnionAsNoSpilling) {
  SpillTempDir tmp;
  auto store = make_store(tmp.path(), 4 * kSmallLimit, 4 * kSmallLimit);
  // Every thread files the same hot keys, so each key lies in many segments
  // and in the final map.
  constexpr int kThreads = 8;
  constexpr std::uint32_t kDocsPerThread = 12000;
  std::atomic<std::uint64_t> filed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads file through a filer of their own, as build
      // workers do; the others through the store's shared one.
      std::optional<SpillableIndex::Filer> filer;
      if (t % 2 == 0) filer.emplace(*store);
      std::mt19937 rng(t);
      std::vector<NgramKey> keys;
      for (std::uint32_t d = 0; d < kDocsPerThread; ++d) {
        keys.clear();
        keys.push_back(d % 97);  // hot
        for (int i = 0; i < 40; ++i) keys.push_back(100 + rng() % 4'000'000);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        const DocId doc = store->register_document(std::to_string(t) + "/" + std::to_string(d));
        filed += keys.size();
        ASSERT_TRUE((filer ? filer->file(doc, keys) : store->insert_postings(doc, keys)).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto segments = store->segments();
  EXPECT_GE(segments.size(), 2u);
  // Segment numbers have no gaps.
  std::set<std::string> names;
  for (const auto& p : segments) names.insert(p.filename().string());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "segment_%08zu.bin", i);
    EXPECT_TRUE(names.contains(name)) << name;
  }
  auto finished = SpillableIndex::into_merged_postings(std::move(store));
  ASSERT_TRUE(finished.has_value());
  const auto& docs = finished->documents;
  ASSERT_EQ(docs.size(), kThreads * kDocsPerThread);
  // Every filed id comes out exactly once; each hot key holds exactly the
  // documents whose number matches it.
  std::uint64_t total = 0;
  NgramKey key = 0;
  std::optional<NgramKey> previous;
  std::vector<DocId> ids;
  for (;;) {
    auto more = finished->postings.next(key, ids);
    ASSERT_TRUE(more.has_value());
    if (!*more) break;
    ASSERT_TRUE(!previous || *previous < key);
    previous = key;
    ASSERT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    ASSERT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    total += ids.size();
    if (key < 97) {
      EXPECT_EQ(ids.size(), kThreads * (kDocsPerThread / 97 + (key < kDocsPerThread % 97 ? 1 : 0)));
      for (DocId doc : ids) {
        const std::string& path = docs[doc];
        ASSERT_EQ(std::stoul(path.substr(path.find('/') + 1)) % 97, key);
      }
    }
  }
  EXPECT_EQ(total, filed.load());
}

TEST(SpillableIndex, DamagedSegmentFailsTheStream) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"cut inside the last entry", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 2); },
       "unexpected end of spill file"},
      {"bytes overwritten",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(p) / 2));
         f.write("\xff\xff\xff\xff\xff\xff", 6);
       },
       "damaged spill file"},
  };
  for (const auto& c : cases) {
    SpillTempDir tmp;
    auto store = make_store(tmp.path(), kSmallLimit, kSmallLimit);
    fill_until_segments(*store, 1);
    const auto segments = store->segments();
    ASSERT_EQ(segments.size(), 1u) << c.name;
    c.damage(segments[0]);
    const fs::path dir = store->spill_dir();
    auto finished = SpillableIndex::into_merged_postings(std::move(store));
    ASSERT_TRUE(finished.has_value()) << c.name;
    auto got = drain(finished->postings);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.name << ": " << got.error().message();
    { auto drop = std::move(finished->postings); }
    EXPECT_FALSE(fs::exists(dir)) << c.name;
  }
}

TEST(SpillableIndex, FailedSpillIsReportedToTheFilingCallerOrAtTheMerge) {
  {
    SpillTempDir tmp;
    auto store = make_store(tmp.path(), kSmallLimit, kSmallLimit);
    fs::remove_all(store->spill_dir());  // nowhere to write the segment
    std::expected<void, IndexError> result;
    for (std::uint64_t i = 0; result && i < 10'000'000; ++i) {
      const NgramKey key[] = {static_cast<NgramKey>(i)};
      result = store->insert_postings(store->register_document("d"), key);
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("failed to create spill file: "));
    EXPECT_TRUE(result.error().message().ends_with("segment_00000000.bin"));
    EXPECT_TRUE(store->failed());
  }
  // A filer's last run spills as it goes: the failure fails the merge.
  SpillTempDir tmp;
  auto store = make_store(tmp.path(), 1, 1);
  fs::remove_all(store->spill_dir());
  {
    SpillableIndex::Filer filer(*store);
    const NgramKey key[] = {1, 2, 3};
    ASSERT_TRUE(filer.file(store->register_document("d"), key).has_value());
  }
  auto finished = SpillableIndex::into_merged_postings(std::move(store));
  ASSERT_FALSE(finished.has_value());
  EXPECT_TRUE(finished.error().message().starts_with("failed to create spill file: "));
}

TEST(SpillableIndex, TextRuleOfDocumentInsertion) {
  SpillTempDir tmp;
  auto store = make_store(tmp.path());
  std::vector<NgramKey> scratch;
  const std::string line1024(1024, 'a');
  struct Case {
    std::string name;
    std::string text;
    bool indexed;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"only newlines", "\n\n\n", false},
      {"short line", "ab\n", false},
      {"one line of 1024", std::string(1022, 'x') + "yz", true},
      {"one line of 1025", std::string(1023, 'x') + "yz", false},
      {"crlf does not count", std::string(1022, 'x') + "yz\r\n", true},
      {"two lines of 2049 bytes", std::string(1024, 'q') + "rs\n" + std::string(1023, 't'), true},
      {"two lines of 2050 bytes", std::string(1024, 'q') + "rs\n" + std::string(1024, 't'), false},
      {"ordinary", "int main() {\r\n  return 0;\r\n}\n", true},
  };
  DocId next = 0;
  for (const auto& c : cases) {
    auto doc = store->insert_document_ngrams(c.text, scratch, c.name);
    ASSERT_TRUE(doc.has_value()) << c.name;
    EXPECT_EQ(doc->has_value(), c.indexed) << c.name;
    if (*doc) {
      EXPECT_EQ(**doc, next++);
      EXPECT_TRUE(std::is_sorted(scratch.begin(), scratch.end()));
      EXPECT_EQ(std::adjacent_find(scratch.begin(), scratch.end()), scratch.end());
    }
  }
  // A long document (sorted by counting passes) gives exactly the distinct
  // keys of its lines, ascending.
  std::string text;
  std::vector<NgramKey> expected;
  const auto hasher = make_sparse_freq_hasher();
  for (int i = 0; i < 400; ++i) {
    const std::string line = "line " + std::to_string(i * 7919) + " of text_" + std::to_string(i % 13) + " {}";
    hasher->sparse_ngrams(line, expected);
    text += line + "\n";
  }
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  ASSERT_GT(expected.size(), 1000u);
  std::vector<NgramKey> long_keys;
  ASSERT_TRUE(*store->insert_document_ngrams(text, long_keys, "long"));
  EXPECT_EQ(long_keys, expected);
  // "\r\n" and "\n" endings give the same keys.
  std::vector<NgramKey> crlf, lf;
  ASSERT_TRUE(*store->insert_document_ngrams("alpha beta\r\ngamma\r\n", crlf, "a"));
  ASSERT_TRUE(*store->insert_document_ngrams("alpha beta\ngamma\n", lf, "b"));
  EXPECT_EQ(crlf, lf);
}

TEST(SpillableIndex, EmptyStoreGivesEmptyStream) {
  SpillTempDir tmp;
  auto finished = SpillableIndex::into_merged_postings(make_store(tmp.path()));
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(finished->documents.empty());
  auto got = drain(finished->postings);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace varno
