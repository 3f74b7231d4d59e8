#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <map>
#include <thread>
#include <random>
#include <set>

#include "test_support/index_test_util.hpp"
#include "ngram_index/disk_index.hpp"
#include "ngram_index/index_writer.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::sha;
using Postings = std::map<NgramKey, std::vector<DocId>>;

std::vector<DocId> drain(PostingList& list) {
  std::vector<DocId> out;
  while (auto v = list.next()) out.push_back(*v);
  return out;
}

PostingListPtr encoded(std::string_view payload) {
  std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[payload.size() + 1]);
  std::memcpy(bytes.get(), payload.data(), payload.size());
  return std::make_unique<EncodedPostingList>(std::move(bytes), payload.size());
}

// Payload of ascending values (no record header).
std::string payload_of(std::vector<DocId> ids) {
  const std::string rec = index_format::encode_posting_record(std::move(ids));
  std::size_t header = 2;
  while (static_cast<std::uint8_t>(rec[header - 1]) & 0x80) ++header;
  return rec.substr(header);
}

TEST(PostingList, Decoding) {
  auto list = encoded("\x05\x03\x0A");
  EXPECT_EQ(list->remaining_bound(), 3u);
  EXPECT_EQ(drain(*list), (std::vector<DocId>{5, 8, 18}));
  EXPECT_TRUE(list->is_exhausted());

  // Ends inside a value: the values before it, then the end.
  list = encoded("\x05\x83");
  EXPECT_EQ(drain(*list), std::vector<DocId>{5});
  EXPECT_TRUE(list->is_exhausted());

  // A fifth byte above 15 does not fit 32 bits: no value.
  EXPECT_FALSE(encoded("\x80\x80\x80\x80\x10")->next());
  EXPECT_EQ(drain(*encoded("\xFF\xFF\xFF\xFF\x0F")), std::vector<DocId>{0xFFFFFFFFu});

  EXPECT_TRUE(encoded("")->is_exhausted());
  EmptyPostingList empty;
  EXPECT_TRUE(empty.is_exhausted());
  EXPECT_EQ(empty.advance_by(3), 3u);

  list = encoded(payload_of({1, 2, 3, 4, 5}));
  EXPECT_EQ(list->advance_by(2), 0u);
  EXPECT_EQ(list->next(), 3u);
  EXPECT_EQ(list->nth(1), 5u);
  EXPECT_EQ(list->advance_by(4), 4u);
}

TEST(PostingList, OffsetAndChain) {
  OffsetPostingList offset(encoded(payload_of({0, 4})), 10);
  EXPECT_EQ(offset.size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{2, 2}));
  EXPECT_EQ(offset.next(), 10u);
  EXPECT_EQ(offset.remaining_bound(), 1u);
  EXPECT_EQ(offset.next(), 14u);
  EXPECT_TRUE(offset.is_exhausted());

  const std::vector<DocId> stale = {2, 7};
  ChainedPostingList chain(encoded(payload_of({2, 3, 7, 9})), encoded(payload_of({0, 4})), 10, stale);
  EXPECT_EQ(chain.remaining_bound(), 6u);
  EXPECT_EQ(drain(chain), (std::vector<DocId>{3, 9, 10, 14}));
  EXPECT_TRUE(chain.is_exhausted());

  ChainedPostingList skipping(encoded(payload_of({2, 3, 7, 9})), encoded(payload_of({0, 4})), 10,
                              stale);
  EXPECT_EQ(skipping.nth(2), 10u);  // counts only values that pass the filter
}

// Writes an index through the streaming writer.
std::expected<DiskIndexPath, IndexError> write_index(
    const fs::path& cache, const CommitSha& commit, const std::vector<std::string>& docs,
    const Postings& postings, std::optional<CommitSha> parent = std::nullopt,
    std::vector<DocId> stale = {}, const DefinitionsSidecar* definitions = nullptr,
    std::uint64_t revision = 1) {
  auto it = postings.begin();
  StreamingIndexInput in;
  in.output_dir = cache;
  in.commit_sha = commit;
  in.commit_git_revision = revision;
  in.documents = docs;
  in.hasher_id = kSparseFreqId;
  in.parent_sha = parent;
  in.stale_doc_ids = stale;
  in.definitions = definitions;
  in.ngrams = [&](NgramKey& key, std::vector<DocId>& ids) -> std::expected<bool, IndexError> {
    if (it == postings.end()) return false;
    key = it->first;
    ids = it->second;
    ++it;
    return true;
  };
  return serialize_streaming_with_parent(in);
}

DiskIndexPtr open_index(const fs::path& cache, const CommitSha& commit) {
  auto index = deserialize_disk_index(DiskIndexPath(cache, commit));
  EXPECT_TRUE(index) << index.error().to_string();
  return index ? std::move(*index) : nullptr;
}

std::vector<std::pair<DocId, std::string>> all_documents(const DiskIndex& index) {
  std::vector<std::pair<DocId, std::string>> out;
  auto it = index.documents();
  while (auto d = it->next()) out.emplace_back(d->first, std::string(d->second));
  return out;
}

std::vector<DocId> list_of(const DiskIndex& index, NgramKey key) {
  auto list = index.posting_list(key);
  EXPECT_TRUE(list) << list.error().to_string();
  return list ? drain(**list) : std::vector<DocId>{};
}

TEST(DiskIndex, EmptyIndexBytes) {
  ScratchDir scratch;
  auto path = write_index(scratch.path(), sha(1), {}, {}, std::nullopt, {}, nullptr, 0);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_FALSE(path->staging_dir());
  EXPECT_EQ(test::read_file(path->postings_bin_path()), "");
  const std::string index = test::read_file(path->index_bin_path());
  EXPECT_EQ(index.substr(0, 16), std::string("VRN2\x06\0\0\0\0\0\0\0\x10\0\0\0", 16));
  EXPECT_EQ(index.size(), 16u + 20u + 76u);  // header, hasher text + pad, root
  EXPECT_EQ(test::read_file(path->metadata_path()), R"({"version":4,"git_revision":0})");
  auto opened = open_index(scratch.path(), sha(1));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->document_count(), 0u);
  EXPECT_TRUE(opened->ngram_keys().empty());
  EXPECT_TRUE(opened->contains_all_ngrams({}));
  EXPECT_FALSE(opened->contains_all_ngrams(std::vector<NgramKey>{1}));
  EXPECT_TRUE((*opened->posting_list(5))->is_exhausted());
  EXPECT_EQ(opened->hasher().id(), kSparseFreqId);
  EXPECT_EQ(opened->commit_id(), sha(1));
  EXPECT_EQ(opened->recorded_commit_id(), sha(1));
  EXPECT_FALSE(opened->has_definitions());
  EXPECT_FALSE(opened->is_modified());
  EXPECT_FALSE(opened->is_bare());
}

TEST(DiskIndex, RandomRoundTrips) {
  std::mt19937 rng(42);
  ScratchDir scratch;
  std::uint8_t next_commit = 1;
  for (std::size_t n : {0u, 1u, 2u, 15u, 300u, 10000u}) {
    std::vector<std::string> docs;
    for (std::size_t i = 0; i < n; ++i)
      docs.push_back("src/" + std::string(rng() % 12, 'p') + "/file" + std::to_string(i) + ".c");
    Postings postings;
    const std::size_t keys = n == 0 ? 0 : 1 + rng() % 500;
    for (std::size_t k = 0; k < keys; ++k) {
      std::set<DocId> ids;
      const std::size_t m = 1 + rng() % std::min<std::size_t>(n, 200);
      while (ids.size() < m) ids.insert(rng() % n);
      std::vector<DocId> shuffled(ids.begin(), ids.end());
      std::shuffle(shuffled.begin(), shuffled.end(), rng);  // the writer sorts
      postings[static_cast<NgramKey>(rng())] = shuffled;
    }
    const CommitSha commit = sha(next_commit++);
    auto path = write_index(scratch.path(), commit, docs, postings);
    ASSERT_TRUE(path) << path.error().to_string();
    auto index = open_index(scratch.path(), commit);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->document_count(), n);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(index->document_path(i), docs[i]);
      ASSERT_EQ(index->doc_id_of(docs[i]), i);
    }
    EXPECT_FALSE(index->document_path(static_cast<DocId>(n)));
    EXPECT_FALSE(index->doc_id_of("src/none.c"));
    EXPECT_EQ(all_documents(*index).size(), n);
    std::vector<NgramKey> want_keys;
    for (auto& [key, ids] : postings) {
      want_keys.push_back(key);
      std::vector<DocId> sorted = ids;
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(list_of(*index, key), sorted);
    }
    EXPECT_EQ(index->ngram_keys(), want_keys);
    EXPECT_TRUE(index->contains_all_ngrams(want_keys));
    NgramKey absent = 0;
    while (postings.count(absent)) ++absent;
    EXPECT_TRUE(list_of(*index, absent).empty());
    want_keys.push_back(absent);
    EXPECT_FALSE(index->contains_all_ngrams(want_keys));
  }
}

TEST(DiskIndex, ConcurrentReadersShareOneIndex) {
  ScratchDir scratch;
  std::vector<std::string> docs;
  Postings postings;
  for (DocId d = 0; d < 500; ++d) docs.push_back("f" + std::to_string(d));
  for (NgramKey k = 0; k < 300; ++k)
    for (DocId d = k % 7; d < 500; d += 1 + k % 13) postings[k * 31].push_back(d);
  ASSERT_TRUE(write_index(scratch.path(), sha(1), docs, postings));
  ASSERT_TRUE(write_index(scratch.path(), sha(2), {"g"}, {{0, {0}}}, sha(1), {3, 4}));
  auto index = open_index(scratch.path(), sha(2));
  ASSERT_TRUE(index);
  std::map<NgramKey, std::vector<DocId>> expected;
  for (auto& [key, ids] : postings) expected[key] = list_of(*index, key);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round)
        for (auto& [key, want] : expected) {
          auto list = index->posting_list(key);
          if (!list || drain(**list) != want) ++mismatches;
          if (index->doc_id_of("f" + std::to_string(key % 500)) != key % 500) ++mismatches;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(DiskIndex, ThreeLevelChain) {
  ScratchDir scratch;
  const fs::path cache = scratch.path();
  // Base A: 5 documents.
  ASSERT_TRUE(write_index(cache, sha(0xA), {"a0", "a1", "a2", "a3", "a4"},
                          {{10, {0, 1, 2, 3, 4}}, {20, {1, 3}}, {30, {4}}}));
  // Segment B on A: replaces a1 and a3; numbers 5, 6.
  ASSERT_TRUE(write_index(cache, sha(0xB), {"a1", "b1"}, {{10, {0, 1}}, {40, {1}}}, sha(0xA), {3, 1}));
  // Segment C on B: replaces a0 and B's "a1" (number 5); numbers 7, 8.
  ASSERT_TRUE(write_index(cache, sha(0xC), {"a0", "c1"}, {{10, {1}}, {20, {0}}, {50, {0, 1}}},
                          sha(0xB), {5, 0}));

  auto index = open_index(cache, sha(0xC));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->document_count(), 9u);
  EXPECT_EQ(index->commit_id(), sha(0xC));
  EXPECT_EQ(all_documents(*index),
            (std::vector<std::pair<DocId, std::string>>{{2, "a2"}, {4, "a4"}, {6, "b1"}, {7, "a0"},
                                                        {8, "c1"}}));
  EXPECT_EQ(list_of(*index, 10), (std::vector<DocId>{2, 4, 6, 8}));
  EXPECT_EQ(list_of(*index, 20), (std::vector<DocId>{7}));
  EXPECT_EQ(list_of(*index, 30), (std::vector<DocId>{4}));
  EXPECT_EQ(list_of(*index, 40), (std::vector<DocId>{6}));
  EXPECT_EQ(list_of(*index, 50), (std::vector<DocId>{7, 8}));
  EXPECT_TRUE(list_of(*index, 99).empty());
  EXPECT_EQ(index->ngram_keys(), (std::vector<NgramKey>{10, 20, 30, 40, 50}));
  // Stale numbers keep their paths; lookups prefer the newest segment.
  EXPECT_EQ(index->document_path(1), "a1");
  EXPECT_EQ(index->document_path(5), "a1");
  EXPECT_FALSE(index->document_path(9));
  EXPECT_EQ(index->doc_id_of("a0"), 7u);
  EXPECT_EQ(index->doc_id_of("a1"), 5u);  // only a parent holds it, number stale
  EXPECT_EQ(index->doc_id_of("a3"), 3u);
  EXPECT_FALSE(index->doc_id_of("zz"));
  EXPECT_TRUE(index->contains_all_ngrams(std::vector<NgramKey>{30, 40, 50}));
  EXPECT_FALSE(index->contains_all_ngrams(std::vector<NgramKey>{30, 60}));
  EXPECT_FALSE(index->contains_all_ngrams(std::vector<NgramKey>{60}));
  EXPECT_FALSE(index->has_definitions());

  auto* chained = dynamic_cast<const ChainedSegment*>(index.get());
  ASSERT_NE(chained, nullptr);
  EXPECT_EQ(std::vector<DocId>(chained->stale().begin(), chained->stale().end()), (std::vector<DocId>{0, 5}));
  EXPECT_EQ(chained->parent_document_count(), 7u);
}

TEST(DiskIndex, ChainLoopsAndMissingParents) {
  ScratchDir scratch;
  const fs::path cache = scratch.path();
  ASSERT_TRUE(write_index(cache, sha(1), {"x"}, {{1, {0}}}, sha(2)));
  ASSERT_TRUE(write_index(cache, sha(2), {"y"}, {{1, {0}}}, sha(1)));
  auto looped = deserialize_disk_index(DiskIndexPath(cache, sha(1)));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(), "index segment chain loops back to " + to_hex(sha(1)));

  ASSERT_TRUE(write_index(cache, sha(3), {"z"}, {{1, {0}}}, sha(4)));
  auto orphan = deserialize_disk_index(DiskIndexPath(cache, sha(3)));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code(), std::errc::no_such_file_or_directory);
}

TEST(IndexWriter, ExistingIndexes) {
  ScratchDir scratch;
  const fs::path cache = scratch.path();
  ASSERT_TRUE(write_index(cache, sha(1), {"old"}, {{1, {0}}}));
  // A base over a base, and a segment over it, write nothing.
  for (std::optional<CommitSha> parent : {std::optional<CommitSha>{}, std::optional(sha(9))}) {
    auto again = write_index(cache, sha(1), {"new"}, {{2, {0}}}, parent);
    ASSERT_TRUE(again);
    EXPECT_EQ(open_index(cache, sha(1))->document_path(0), "old");
  }
  EXPECT_EQ(list_disk_indexes(cache).size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1);

  // A base over a segment replaces it, after removing the segment's
  // children; unrelated indexes stay.
  ASSERT_TRUE(write_index(cache, sha(2), {"seg"}, {{1, {0}}}, sha(1)));
  ASSERT_TRUE(write_index(cache, sha(3), {"child"}, {{1, {0}}}, sha(2)));
  ASSERT_TRUE(write_index(cache, sha(4), {"other"}, {{1, {0}}}, sha(1)));
  auto replaced = write_index(cache, sha(2), {"base"}, {{7, {0}}});
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  auto base = open_index(cache, sha(2));
  EXPECT_EQ(base->document_path(0), "base");
  EXPECT_EQ(dynamic_cast<const DiskSegment*>(base.get())->metadata().parent_sha(), std::nullopt);
  EXPECT_FALSE(fs::exists(cache / to_hex(sha(3))));
  EXPECT_TRUE(fs::exists(cache / to_hex(sha(4))));
  EXPECT_TRUE(fs::exists(cache / to_hex(sha(1))));
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(cache)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{to_hex(sha(1)), to_hex(sha(2)), to_hex(sha(4))}));

  // A complete index that cannot be opened is rebuilt.
  const DiskIndexPath broken(cache, sha(5));
  test::write_file(broken.index_bin_path(), "garbage");
  test::write_file(broken.postings_bin_path(), "");
  test::write_file(broken.metadata_path(), R"({"version":4,"git_revision":1})");
  auto rebuilt = write_index(cache, sha(5), {"fresh"}, {{3, {0}}});
  ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
  EXPECT_EQ(open_index(cache, sha(5))->document_path(0), "fresh");
}

TEST(IndexWriter, FailuresLeaveNoStagingDirectory) {
  ScratchDir scratch;
  StreamingIndexInput in;
  in.output_dir = scratch.path();
  in.commit_sha = sha(1);
  in.hasher_id = kSparseFreqId;
  int calls = 0;
  in.ngrams = [&](NgramKey& key, std::vector<DocId>& ids) -> std::expected<bool, IndexError> {
    if (++calls == 3) return std::unexpected(IndexError::other("blob read failed"));
    key = static_cast<NgramKey>(calls);
    ids = {0};
    return true;
  };
  auto r = serialize_streaming_with_parent(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blob read failed");
  EXPECT_TRUE(fs::is_empty(scratch.path()));

  // Keys out of order would give a table no search can use.
  std::vector<NgramKey> order = {5, 9, 9};
  std::size_t next = 0;
  in.ngrams = [&](NgramKey& key, std::vector<DocId>& ids) -> std::expected<bool, IndexError> {
    if (next == order.size()) return false;
    key = order[next++];
    ids = {0};
    return true;
  };
  r = serialize_streaming_with_parent(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "n-gram keys must be strictly ascending (9 after 9)");
  EXPECT_TRUE(fs::is_empty(scratch.path()));

  // Unwritable cache directory: the creation error, unchanged.
  fs::permissions(scratch.path(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    auto denied = write_index(scratch.path(), sha(2), {}, {});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code(), std::errc::permission_denied);
  }
}

TEST(IndexWriter, DefinitionsHook) {
  ScratchDir scratch;
  std::vector<fs::path> opened;
  DefinitionsSidecar ok{
      [](const fs::path& p) -> std::expected<std::uint64_t, IndexError> {
        test::write_file(p, "defs");
        return 3;
      },
      [&](const fs::path& p) -> std::expected<void, IndexError> {
        opened.push_back(p);
        return {};
      }};
  auto with = write_index(scratch.path(), sha(1), {"a"}, {{1, {0}}}, std::nullopt, {}, &ok);
  ASSERT_TRUE(with);
  EXPECT_EQ(opened, std::vector<fs::path>{with->definitions_path()});
  EXPECT_EQ(test::read_file(with->definitions_path()), "defs");
  EXPECT_TRUE(open_index(scratch.path(), sha(1))->has_definitions());

  DefinitionsSidecar failing{
      [](const fs::path& p) -> std::expected<std::uint64_t, IndexError> {
        test::write_file(p, "partial");
        return std::unexpected(IndexError::other("parser exploded"));
      },
      [&](const fs::path&) -> std::expected<void, IndexError> {
        ADD_FAILURE() << "nothing to open";
        return {};
      }};
  auto without = write_index(scratch.path(), sha(2), {"a"}, {{1, {0}}}, std::nullopt, {}, &failing);
  ASSERT_TRUE(without);
  EXPECT_FALSE(fs::exists(without->definitions_path()));
  EXPECT_FALSE(open_index(scratch.path(), sha(2))->has_definitions());

  DefinitionsSidecar unopenable = ok;
  unopenable.open_published = [](const fs::path&) -> std::expected<void, IndexError> {
    return std::unexpected(IndexError::other("cannot open definitions"));
  };
  auto failed = write_index(scratch.path(), sha(3), {"a"}, {{1, {0}}}, std::nullopt, {}, &unopenable);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(DiskIndexPath(scratch.path(), sha(3)).stat_complete_index());  // still published
}

TEST(IndexWriter, ConcurrentPublishersLeaveOneValidIndex) {
  ScratchDir scratch;
  for (int round = 0; round < 5; ++round) {
    const CommitSha commit = sha(static_cast<std::uint8_t>(round + 1));
    std::vector<pid_t> children;
    for (int writer = 0; writer < 3; ++writer) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        std::vector<std::string> docs;
        Postings postings;
        for (int i = 0; i < 2000; ++i) {
          docs.push_back("w" + std::to_string(writer) + "/" + std::to_string(i));
          postings[static_cast<NgramKey>(i * 7 + writer)] = {static_cast<DocId>(i)};
        }
        auto r = write_index(scratch.path(), commit, docs, postings);
        ::_exit(r ? 0 : 1);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto index = open_index(scratch.path(), commit);
    ASSERT_TRUE(index);
    const std::string first(*index->document_path(0));
    const char writer = first[1];
    EXPECT_EQ(index->document_count(), 2000u);
    EXPECT_EQ(*index->document_path(1999), std::string("w") + writer + "/1999");
  }
  std::size_t dirs = 0;
  for (auto& e : fs::directory_iterator(scratch.path())) {
    EXPECT_EQ(e.path().filename().string().find('.'), std::string::npos) << e.path();
    ++dirs;
  }
  EXPECT_EQ(dirs, 5u);
}

}  // namespace
}  // namespace varno
