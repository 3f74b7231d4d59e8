#include <gtest/gtest.h>

#include "definition_test_support.hpp"
#include "ngram_index/definition_file.hpp"
#include "ngram_index/definition_sidecar.hpp"
#include "ngram_index/disk_index.hpp"
#include "ngram_index/index_writer.hpp"
#include "index_build/definition_extraction.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using definition_test::ScratchDir;

CommitSha commit(std::uint8_t fill) {
  CommitSha sha;
  sha.fill(fill);
  return sha;
}

// Documents f<i>.go; those listed define `run`, the others `other`.
struct Build {
  std::vector<std::string> paths;
  DefinitionIndex definitions;
};

Build go_documents(DocId count, std::initializer_list<DocId> with_run) {
  Build build;
  DefinitionParserCache cache;
  for (DocId doc = 0; doc < count; ++doc) {
    build.paths.push_back("f" + std::to_string(doc) + ".go");
    const bool defines = std::find(with_run.begin(), with_run.end(), doc) != with_run.end();
    add_document_definitions(build.definitions, cache, build.paths.back(),
                                   defines ? "package p\nfunc run() {}\n" : "package p\nfunc other() {}\n",
                                   doc);
  }
  return build;
}

// Publishes an index of `build` (with its sidecar unless `with_sidecar` is
// false) through the streaming writer.
DiskIndexPath publish(const fs::path& cache, std::uint8_t sha, Build build, bool with_sidecar = true,
                      std::optional<CommitSha> parent = std::nullopt, std::vector<DocId> stale = {}) {
  bool sent = false;
  StreamingIndexInput in;
  in.output_dir = cache;
  in.commit_sha = commit(sha);
  in.commit_git_revision = 1;
  in.documents = build.paths;
  in.hasher_id = kSparseFreqId;
  in.parent_sha = parent;
  in.stale_doc_ids = stale;
  in.ngrams = [&](NgramKey& key, std::vector<DocId>& ids) -> std::expected<bool, IndexError> {
    if (sent) return false;
    sent = true;
    key = 7;
    ids.clear();
    for (DocId d = 0; d < build.paths.size(); ++d) ids.push_back(d);
    return true;
  };
  const DefinitionsSidecar sidecar = definitions_sidecar(std::move(build.definitions));
  if (with_sidecar) in.definitions = &sidecar;
  auto published = serialize_streaming_with_parent(in);
  EXPECT_TRUE(published.has_value()) << published.error().to_string();
  return std::move(*published);
}

DiskIndexPtr open(const DiskIndexPath& path) {
  auto index = deserialize_disk_index(path);
  EXPECT_TRUE(index.has_value()) << index.error().to_string();
  return std::move(*index);
}

std::vector<DocId> docs_of(const std::expected<std::vector<DefinitionOccurrence>, IndexError>& result) {
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  std::vector<DocId> docs;
  if (result)
    for (const auto& record : *result) docs.push_back(record.doc);
  return docs;
}

TEST(DefinitionDiskIndex, PublishedSidecarIsOpenedAndAnswers) {
  ScratchDir dir;
  const DiskIndexPath path = publish(dir.path(), 1, go_documents(3, {1}));
  ASSERT_TRUE(fs::is_regular_file(path.definitions_path()));
  // The writer opened the published file once, which cached it.
  EXPECT_TRUE(is_definition_file_open(path.definitions_path()));

  const DiskIndexPtr index = open(path);
  EXPECT_TRUE(index->has_definitions());
  EXPECT_TRUE(index->is_definition_file_open());
  const auto found = index->find_definitions("run", 10);
  ASSERT_EQ(docs_of(found), std::vector<DocId>{1});
  EXPECT_EQ((*found)[0].kind, DefinitionKind::function);
  EXPECT_EQ((*found)[0].start_line, 1u);
  EXPECT_EQ((*found)[0].doc_length, 24u);
  EXPECT_EQ(docs_of(index->find_definitions("other", 10)), (std::vector<DocId>{0, 2}));
  EXPECT_EQ(docs_of(index->find_definitions_in_document("other", 2, 10)), std::vector<DocId>{2});
  EXPECT_TRUE(docs_of(index->find_definitions_in_document("run", 0, 10)).empty());
}

// The chain of the documented example: a parent of 10 documents, a segment
// that supersedes 2 and 7. `run` is defined in parent documents 2, 3, 7, 9
// and in the segment's documents 0 and 4 (chain numbers 10 and 14).
TEST(DefinitionDiskIndex, ChainExample) {
  ScratchDir dir;
  publish(dir.path(), 1, go_documents(10, {2, 3, 7, 9}));
  const DiskIndexPath top = publish(dir.path(), 2, go_documents(5, {0, 4}), true, commit(1), {2, 7});
  const DiskIndexPtr index = open(top);
  ASSERT_NE(dynamic_cast<const ChainedSegment*>(index.get()), nullptr);
  EXPECT_TRUE(index->has_definitions());
  EXPECT_TRUE(index->is_definition_file_open());

  EXPECT_EQ(docs_of(index->find_definitions("run", 100)), (std::vector<DocId>{10, 14, 3, 9}));
  EXPECT_EQ(docs_of(index->find_definitions("run", 3)), (std::vector<DocId>{10, 14, 3}));
  EXPECT_EQ(docs_of(index->find_definitions("run", 1)), (std::vector<DocId>{10}));
  EXPECT_TRUE(docs_of(index->find_definitions("run", 0)).empty());
  EXPECT_TRUE(docs_of(index->find_definitions_in_document("run", 2, 10)).empty());
  EXPECT_EQ(docs_of(index->find_definitions_in_document("run", 3, 10)), std::vector<DocId>{3});
  EXPECT_EQ(docs_of(index->find_definitions_in_document("run", 14, 10)), std::vector<DocId>{14});
  EXPECT_EQ(docs_of(index->find_definitions_in_document("other", 11, 10)), std::vector<DocId>{11});
  // Records carry the document lengths of their own segment.
  const auto in_segment = index->find_definitions_in_document("run", 10, 1);
  ASSERT_EQ(docs_of(in_segment).size(), 1u);
  EXPECT_EQ((*in_segment)[0].doc_length, 24u);
}

TEST(DefinitionDiskIndex, ChainWithoutSidecarSomewhereAnswersNothing) {
  ScratchDir dir;
  publish(dir.path(), 1, go_documents(4, {0}), /*with_sidecar=*/false);
  const DiskIndexPath top = publish(dir.path(), 2, go_documents(2, {1}), true, commit(1), {});
  const DiskIndexPtr index = open(top);
  EXPECT_FALSE(index->has_definitions());
  EXPECT_FALSE(index->is_definition_file_open());
  EXPECT_TRUE(docs_of(index->find_definitions("run", 10)).empty());
  // A document of the segment itself is still answered by its sidecar.
  EXPECT_EQ(docs_of(index->find_definitions_in_document("run", 5, 10)), std::vector<DocId>{5});
  EXPECT_TRUE(docs_of(index->find_definitions_in_document("run", 0, 10)).empty());
}

TEST(DefinitionDiskIndex, DamagedSidecarFailsOnlyDefinitionLookups) {
  ScratchDir dir;
  const DiskIndexPath path = publish(dir.path(), 1, go_documents(2, {0}));
  // Replaced (not rewritten in place, which would break live mappings).
  definition_test::write_bytes(dir / "broken.bin", {1, 2, 3, 4});
  fs::rename(dir / "broken.bin", path.definitions_path());

  const DiskIndexPtr index = open(path);
  EXPECT_TRUE(index->has_definitions());
  EXPECT_FALSE(index->is_definition_file_open());
  const auto failed = index->find_definitions("run", 10);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to deserialize definition index");
  EXPECT_EQ(index->document_count(), 2u);
  EXPECT_TRUE(index->posting_list(7).has_value());
}

}  // namespace
}  // namespace varno
