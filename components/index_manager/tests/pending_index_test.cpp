// The overlay index as the query engine sees it: superseded base documents
// drop out of every posting list (so a query over the worktree equals rg on
// it, without a deleted file's old text or a changed file twice), and
// definition lookups answer pending documents first.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>

#include "test_support/index_test_util.hpp"
#include "test_support/memory_index_test_support.hpp"
#include "test_support/rg_peer.hpp"
#include "overlay_index/memory_index.hpp"
#include "index_query/query_exec.hpp"
#include "index_query/search_matcher.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using git::testing::GitRepo;

std::vector<DocId> drain(PostingList& list) {
  std::vector<DocId> out;
  while (auto doc = list.next()) out.push_back(*doc);
  return out;
}

DiskIndexPtr build_base(git_repository& repo, const git::Oid& commit, const fs::path& cache, IndexWorkerPool& pool,
                        bool with_definitions) {
  IndexBuilder builder(commit, make_sparse_freq_hasher(), with_definitions);
  auto built = builder.build_with_git(repo, accept_all_files(), pool);
  EXPECT_TRUE(built) << (built ? "" : built.error().message());
  auto path = std::move(builder).serialize(cache, 1);
  EXPECT_TRUE(path) << (path ? "" : path.error().to_string());
  if (!path) return nullptr;
  auto opened = deserialize_disk_index(*path);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().to_string());
  return opened ? std::move(*opened) : nullptr;
}

class PendingIndex : public ::testing::Test {
 protected:
  void open(bool with_definitions) {
    commit = repo.commit_all("base");
    handle = repo.open();
    auto base = build_base(*handle, commit, cache.path(), pool, with_definitions);
    ASSERT_TRUE(base);
    base_count = base->document_count();
    index = std::make_unique<Index>(repo.root(), std::move(base), std::nullopt);
  }

  // The whole query path over the index, with the indexed commit's blobs
  // standing in for files gone from the worktree.
  std::vector<testing::Rec> query(const std::string& text) {
    QueryOptions options;
    options.max_lines = std::nullopt;
    auto candidates = find_candidates(*index, text, options);
    EXPECT_TRUE(candidates) << text;
    if (!candidates) return {};
    auto matcher = build_search_matcher(text, options);
    EXPECT_TRUE(matcher);
    testing::CollectingTarget target;
    GitBlobSource blobs(handle.get(), repo.root(), commit);
    SearchContext context;
    context.sink = SinkConfig{.max_lines = options.max_lines, .target = &target};
    context.matcher = &*matcher;
    context.root = repo.root();
    context.repository = &blobs;
    IndexCandidatePaths paths(*index);
    tbb::task_arena arena(2);
    verify_candidates(candidate_sequence(*candidates), paths, context, 2, arena);
    auto records = target.records();
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return records;
  }

  std::vector<testing::Rec> rg(const std::string& text) {
    QueryOptions options;
    options.max_lines = std::nullopt;
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(repo.root())) {
      if (entry.path().string().find("/.git") != std::string::npos || !entry.is_regular_file()) continue;
      files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    auto records = testing::rg_records(text, options, files);
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return records;
  }

  GitRepo repo;
  test::ScratchDir cache;
  IndexWorkerPool pool{2};
  git::Repository handle;
  git::Oid commit;
  std::unique_ptr<Index> index;
  DocId base_count = 0;
};

TEST_F(PendingIndex, SupersededBaseDocumentsLeaveEveryPostingList) {
  repo.write("a.txt", "shared phrase here\nalpha original line\n");
  repo.write("b.txt", "shared phrase here\nbravo doomed line\n");
  repo.write("c.txt", "shared phrase here\ncharlie stays put\n");
  open(false);
  const DocId b_doc = *index->doc_id_of("b.txt");

  // b.txt is deleted without ever having been pending; a.txt changes.
  repo.remove("b.txt");
  repo.write("a.txt", "shared phrase here\nalpha rewritten line\n");
  auto added = index->update({{"b.txt", {FileEventKind::Deleted, true}}, {"a.txt", {FileEventKind::Modified, true}}},
                             pool, std::nullopt);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 1u);

  // The deleted base document keeps its number and path ...
  EXPECT_EQ(index->doc_id_of("b.txt"), b_doc);
  EXPECT_EQ(index->document_path(b_doc), "b.txt");
  // ... but no list names it, also for n-grams the overlay holds no list of.
  for (NgramKey key : index->hasher().covering_ngrams("bravo doomed")) {
    ASSERT_FALSE(index->overlay_ngrams().contains(key));
    auto list = index->posting_list(key);
    ASSERT_TRUE(list);
    EXPECT_EQ(drain(**list), std::vector<DocId>{});
  }
  EXPECT_EQ(testing::all_paths(*index), (std::set<std::string>{"a.txt", "c.txt"}));

  for (const char* text : {"bravo doomed", "shared phrase", "alpha original", "alpha rewritten", "line"})
    EXPECT_EQ(query(text), rg(text)) << text;
  EXPECT_EQ(query("shared phrase").size(), 2u);
}

TEST_F(PendingIndex, MergedListLengthCountsSkippedDocuments) {
  repo.write("a.txt", "common words\n");
  repo.write("b.txt", "common words\n");
  open(false);
  repo.write("b.txt", "common words again\n");
  ASSERT_TRUE(index->update({{"b.txt", {FileEventKind::Modified, true}}}, pool, std::nullopt));
  const auto keys = index->hasher().covering_ngrams("common words");
  ASSERT_FALSE(keys.empty());
  auto list = index->posting_list(keys.front());
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)->remaining_bound(), 3u);  // a, b (superseded) and the pending b
  EXPECT_EQ(drain(**list), (std::vector<DocId>{*index->base().doc_id_of("a.txt"), base_count}));
}

TEST_F(PendingIndex, DefinitionsOfPendingDocumentsComeFirst) {
  repo.write("a.c", "int target(void) { return 1; }\n");
  repo.write("b.c", "int target(void) { return 2; }\n");
  repo.write("c.c", "static int other(void) { return 3; }\n");
  open(true);
  ASSERT_TRUE(index->has_definitions());
  const DocId a_doc = *index->doc_id_of("a.c");
  const DocId b_doc = *index->doc_id_of("b.c");
  auto base_hits = index->find_definitions("target", 10);
  ASSERT_TRUE(base_hits);
  ASSERT_EQ(base_hits->size(), 2u);

  // a.c moves its definition down a line; n.c is new, with two.
  repo.write("a.c", "\nint target(void) { return 10; }\n");
  repo.write("n.c", "int target(void);\nint target(void) { return 4; }\nint x;\nint target2(void) { return 5; }\n");
  ASSERT_TRUE(index->update({{"a.c", {FileEventKind::Modified, true}}}, pool, std::nullopt));
  ASSERT_TRUE(index->update({{"n.c", {FileEventKind::Created, true}}}, pool, std::nullopt));
  const DocId a_pending = *index->doc_id_of("a.c");
  const DocId n_pending = *index->doc_id_of("n.c");
  ASSERT_GE(a_pending, base_count);

  auto in_pending = index->find_definitions_in_document("target", n_pending, 10);
  ASSERT_TRUE(in_pending);
  ASSERT_FALSE(in_pending->empty());
  for (const auto& hit : *in_pending) EXPECT_EQ(hit.doc, n_pending);
  EXPECT_TRUE(std::is_sorted(in_pending->begin(), in_pending->end(),
                             [](const auto& x, const auto& y) { return x.start_line < y.start_line; }));

  auto hits = index->find_definitions("target", 10);
  ASSERT_TRUE(hits);
  // Pending documents by number, then the base's; the superseded a.c of the
  // base is gone.
  std::vector<DocId> expected = {a_pending};
  expected.insert(expected.end(), in_pending->size(), n_pending);
  expected.push_back(b_doc);
  std::vector<DocId> docs;
  for (const auto& hit : *hits) docs.push_back(hit.doc);
  EXPECT_EQ(docs, expected);
  ASSERT_FALSE(hits->empty());
  EXPECT_GT(hits->front().start_line, (*base_hits)[0].start_line);

  // The limit keeps the first records, pending ones before the base's.
  auto one = index->find_definitions("target", 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].doc, a_pending);

  auto in_superseded = index->find_definitions_in_document("target", a_doc, 10);
  ASSERT_TRUE(in_superseded);
  EXPECT_TRUE(in_superseded->empty());
  auto in_base = index->find_definitions_in_document("target", b_doc, 10);
  ASSERT_TRUE(in_base);
  EXPECT_EQ(in_base->size(), 1u);

  // A rewrite clears the earlier slot: its definitions are no longer found.
  repo.write("a.c", "int unrelated;\n");
  ASSERT_TRUE(index->update({{"a.c", {FileEventKind::Modified, true}}}, pool, std::nullopt));
  auto after = index->find_definitions("target", 10);
  ASSERT_TRUE(after);
  for (const auto& hit : *after) EXPECT_NE(hit.doc, a_pending);
  auto in_cleared = index->find_definitions_in_document("target", a_pending, 10);
  ASSERT_TRUE(in_cleared);
  EXPECT_TRUE(in_cleared->empty());
}

}  // namespace
}  // namespace varno
