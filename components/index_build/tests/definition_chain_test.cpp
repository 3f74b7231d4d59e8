#include <gtest/gtest.h>

#include "definition_test_support.hpp"
#include "ngram_index/definition_chain.hpp"
#include "ngram_index/definition_file.hpp"
#include "index_build/definition_extraction.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using definition_test::ScratchDir;

// Writes a sidecar for `count` Go documents; those listed define `run`.
fs::path write_sidecar(const fs::path& path, DocId count, std::initializer_list<DocId> with_run) {
  DefinitionIndex index;
  DefinitionParserCache cache;
  for (DocId doc = 0; doc < count; ++doc) {
    const bool defines = std::find(with_run.begin(), with_run.end(), doc) != with_run.end();
    add_document_definitions(index, cache, "f" + std::to_string(doc) + ".go",
                       defines ? "package p\nfunc run() {}\n" : "package p\nfunc other() {}\n", doc);
  }
  EXPECT_TRUE(std::move(index).write_to_file(path).has_value());
  return path;
}

std::vector<DocId> docs_of(const DefinitionResult& result) {
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  std::vector<DocId> docs;
  if (result)
    for (const auto& record : *result) docs.push_back(record.doc);
  return docs;
}

// A parent of 10 documents defining `run` in 2, 3, 7 and 9, and a segment
// over it that supersedes 2 and 7 and defines `run` in its documents 0 and 4.
class DefinitionChain : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_path = write_sidecar(dir / "parent.bin", 10, {2, 3, 7, 9});
    segment_path = write_sidecar(dir / "segment.bin", 5, {0, 4});
  }

  DefinitionResult find(std::size_t limit, bool segment_has = true, bool parent_has = true) {
    return find_chained_definitions(
        segment_has, parent_has,
        [&](std::size_t n) { return find_definitions(segment_path, "run", n); },
        [&](std::size_t n) { return find_definitions(parent_path, "run", n); }, 10, stale, limit);
  }

  DefinitionResult find_in(DocId doc, std::size_t limit) {
    return find_chained_definitions_in_document(
        [&](DocId d, std::size_t n) { return find_definitions_in_document(segment_path, "run", d, n); },
        [&](DocId d, std::size_t n) { return find_definitions_in_document(parent_path, "run", d, n); }, 10,
        stale, doc, limit);
  }

  ScratchDir dir;
  fs::path parent_path, segment_path;
  std::vector<DocId> stale{2, 7};
};

TEST_F(DefinitionChain, OwnRecordsFirstThenLiveParentRecords) {
  EXPECT_EQ(docs_of(find(100)), (std::vector<DocId>{10, 14, 3, 9}));
  EXPECT_EQ(docs_of(find(1)), (std::vector<DocId>{10}));
  EXPECT_EQ(docs_of(find(2)), (std::vector<DocId>{10, 14}));
  // One more than the segment holds: the parent is asked for 1 + 2 records
  // (2, 3, 7), of which the stale 2 is dropped.
  EXPECT_EQ(docs_of(find(3)), (std::vector<DocId>{10, 14, 3}));
  EXPECT_TRUE(docs_of(find(0)).empty());
  EXPECT_EQ(docs_of(find(std::numeric_limits<std::size_t>::max())), (std::vector<DocId>{10, 14, 3, 9}));
}

TEST_F(DefinitionChain, NothingUnlessBothSidesHaveDefinitions) {
  EXPECT_TRUE(docs_of(find(10, false, true)).empty());
  EXPECT_TRUE(docs_of(find(10, true, false)).empty());
}

TEST_F(DefinitionChain, PerDocumentRouting) {
  EXPECT_TRUE(docs_of(find_in(2, 10)).empty());  // stale
  EXPECT_TRUE(docs_of(find_in(7, 10)).empty());  // stale
  EXPECT_EQ(docs_of(find_in(3, 10)), (std::vector<DocId>{3}));
  EXPECT_TRUE(docs_of(find_in(4, 10)).empty());  // no `run` there
  EXPECT_EQ(docs_of(find_in(10, 10)), (std::vector<DocId>{10}));
  EXPECT_EQ(docs_of(find_in(14, 10)), (std::vector<DocId>{14}));
  EXPECT_TRUE(docs_of(find_in(15, 10)).empty());
  EXPECT_TRUE(docs_of(find_in(14, 0)).empty());
}

TEST_F(DefinitionChain, ErrorsOfEitherSideArePassedUp) {
  definition_test::write_bytes(parent_path, {1, 2, 3});
  // The segment alone satisfies a small limit; a larger one needs the parent.
  EXPECT_EQ(docs_of(find(2)), (std::vector<DocId>{10, 14}));
  const auto failed = find(3);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to deserialize definition index");
  EXPECT_FALSE(find_in(3, 10).has_value());
  fs::remove(segment_path);
  EXPECT_EQ(find(1).error().message(), "failed to open definition index");
}

}  // namespace
}  // namespace varno
