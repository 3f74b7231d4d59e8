#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support/index_test_util.hpp"
#include "test_support/memory_index_test_support.hpp"
#include "overlay_index/document_extraction.hpp"
#include "overlay_index/memory_index.hpp"
#include "git_access/repo_access.hpp"

namespace varno {
namespace {

using git::testing::GitRepo;
using Kind = DocumentOutcome::Kind;

// An index over an empty commit, with or without definitions.
class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("seed.c", "int seed_function(void) { return 1; }\n");
    commit = repo.commit_all();
    handle = repo.open();
  }

  std::unique_ptr<Index> make_index(bool definitions) {
    IndexBuilder builder(commit, make_sparse_freq_hasher(), definitions);
    EXPECT_TRUE(builder.build_with_git(*handle, accept_all_files(), pool));
    auto path = std::move(builder).serialize(cache.path() / (definitions ? "defs" : "plain"), 1);
    EXPECT_TRUE(path) << path.error().to_string();
    auto base = deserialize_disk_index(*path);
    EXPECT_TRUE(base);
    return std::make_unique<Index>(repo.root(), std::move(*base), std::nullopt);
  }

  Kind extract(Index& index, std::string_view path, std::uint32_t slot = 0) {
    auto outcome = extract_document(index, scratch, cache_, path, slot, nullptr, nullptr);
    EXPECT_EQ(outcome.kind == Kind::Error, outcome.error.has_value());
    return outcome.kind;
  }

  GitRepo repo;
  test::ScratchDir cache;
  test::ScratchDir outside;
  IndexWorkerPool pool{2};
  git::Repository handle;
  git::Oid commit;
  std::vector<NgramKey> scratch;
  DefinitionParserCache cache_;
};

TEST_F(Extraction, WorktreeQualificationRules) {
  auto index = make_index(false);
  std::string exact(git::MAX_FILE_LEN, 'x');
  for (std::size_t i = 63; i < exact.size(); i += 64) exact[i] = '\n';
  repo.write("exact.txt", exact);
  repo.write("over.txt", exact + "y");
  repo.write("no-newline.txt", "first line\nlast line without end");
  repo.write("bad-last-line.txt", "good line here\nbad \xff line\n");
  repo.write("dir/file.txt", "inside a directory\n");
  repo.symlink("no-newline.txt", "link-to-file");
  repo.symlink("dir", "link-to-dir");
  repo.symlink("missing", "dangling");
  test::write_file(outside.path() / "secret.txt", "outside the workspace\n");
  repo.symlink((outside.path() / "secret.txt").string(), "link-outside");
  repo.symlink("../" + outside.path().filename().string(), "escape");

  struct Case {
    std::string path;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"exact.txt", Kind::Added},
      {"over.txt", Kind::NotAdded},
      {"no-newline.txt", Kind::Added},
      {"bad-last-line.txt", Kind::NotAdded},
      {"dir", Kind::NotAdded},
      // A link is its own text, wherever it points; a path through one is
      // not in the workspace.
      {"link-to-file", Kind::Added},
      {"link-to-dir", Kind::Added},
      {"dangling", Kind::Added},
      {"link-outside", Kind::Added},
      {"escape/secret.txt", Kind::NotAdded},
      {"../" + outside.path().filename().string() + "/secret.txt", Kind::NotAdded},
      {(outside.path() / "secret.txt").string(), Kind::NotAdded},
      {"dir/../dir/file.txt", Kind::NotAdded},
      {"not-there.txt", Kind::NotAdded},
  };
  std::uint32_t slot = 0;
  for (const auto& c : cases) EXPECT_EQ(extract(*index, c.path, slot++), c.kind) << c.path;

  // The last line without "\n" was filed under slot 2; the links' texts
  // under theirs (5, 7, 8), not what they point at.
  auto filed_under = [&](std::string_view text, std::uint32_t at) {
    for (NgramKey key : index->hasher().covering_ngrams(text)) {
      auto list = index->overlay_ngrams().get(key);
      if (!list || std::find(list->begin(), list->end(), at) == list->end()) return false;
    }
    return true;
  };
  EXPECT_TRUE(filed_under("without end", 2));
  EXPECT_TRUE(filed_under("no-newline.txt", 5));
  EXPECT_FALSE(filed_under("without end", 5));
  EXPECT_TRUE(filed_under("missing", 7));
  EXPECT_TRUE(filed_under("secret.txt", 8));
  EXPECT_FALSE(filed_under("the workspace", 8));
}

TEST_F(Extraction, UnreadableFileIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads everything";
  auto index = make_index(false);
  repo.write("locked.txt", "cannot read this\n");
  ::chmod((repo.root() / "locked.txt").c_str(), 0);
  EXPECT_EQ(extract(*index, "locked.txt"), Kind::Error);
}

TEST_F(Extraction, WithDefinitionsInvalidTextIsAnErrorAndRejectedTextGetsNoEntry) {
  auto index = make_index(true);
  ASSERT_NE(index->definitions(), nullptr);
  repo.write("bad.c", "int good(void);\nint bad\xff(void);\n");
  repo.write("tiny.c", "x\n");
  repo.write("real.c", "int overlay_function(void) { return 2; }\n");
  EXPECT_EQ(extract(*index, "bad.c", 0), Kind::Error);
  EXPECT_EQ(extract(*index, "tiny.c", 1), Kind::NotAdded);
  EXPECT_EQ(extract(*index, "real.c", 2), Kind::Added);
  const auto& documents = index->definitions()->documents();
  EXPECT_EQ(documents.size(), 1u);
  EXPECT_TRUE(documents.contains(2));
  EXPECT_TRUE(index->definitions()->names().contains("overlay_function"));
}

TEST_F(Extraction, DefinitionLookupsPutTheOverlayFirstAndDropSupersededBaseDocuments) {
  auto index = make_index(true);
  ASSERT_TRUE(index->has_definitions());
  const DocId b = index->base().document_count();
  auto before = index->find_definitions("seed_function", 10);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);

  repo.write("seed.c", "int replaced_function(void) { return 3; }\n");
  repo.write("more.c", "int seed_function(int) { return 4; }\n");
  auto added = index->update({{"seed.c", {FileEventKind::Modified, true}}, {"more.c", {FileEventKind::Created, true}}},
                             pool, std::nullopt);
  ASSERT_TRUE(added);
  ASSERT_EQ(*added, 2u);
  auto seed = index->find_definitions("seed_function", 10);
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->size(), 1u);
  EXPECT_EQ((*seed)[0].doc, *index->doc_id_of("more.c"));
  auto replaced = index->find_definitions_in_document("replaced_function", *index->doc_id_of("seed.c"), 10);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 1u);
  auto old = index->find_definitions_in_document("seed_function", before->front().doc, 10);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->empty());
  EXPECT_GE(*index->doc_id_of("seed.c"), b);
}

TEST_F(Extraction, BareDocumentsComeFromTheTree) {
  auto index = make_index(false);
  repo.write("big.txt", std::string(git::MAX_FILE_LEN + 1, 'b'));
  repo.write("text.txt", "from the tree\n");
  repo.write("latin1.txt", "caf\xe9\n");
  const auto second = repo.commit_all();
  repo.write("text.txt", "from the worktree\n");
  repo.write("worktree-only.txt", "not in any commit\n");

  git_commit* raw_commit = nullptr;
  const git_oid id = second.to_git();
  ASSERT_EQ(git_commit_lookup(&raw_commit, handle.get(), &id), 0);
  git::Commit c(raw_commit);
  git_tree* raw_tree = nullptr;
  ASSERT_EQ(git_commit_tree(&raw_tree, c.get()), 0);
  git::Tree tree(raw_tree);

  auto bare = [&](std::string_view path) {
    return extract_document(*index, scratch, cache_, path, 0, handle.get(), tree.get()).kind;
  };
  EXPECT_EQ(bare("text.txt"), Kind::Added);
  EXPECT_EQ(bare("big.txt"), Kind::NotAdded);
  EXPECT_EQ(bare("latin1.txt"), Kind::NotAdded);
  EXPECT_EQ(bare("worktree-only.txt"), Kind::NotAdded);
  EXPECT_EQ(bare("seed.c/x"), Kind::NotAdded);
  EXPECT_TRUE(index->overlay_ngrams().get(index->hasher().covering_ngrams("from the tree").front()));
  EXPECT_FALSE(index->overlay_ngrams().get(index->hasher().covering_ngrams("the worktree").back()));
}

TEST(DocumentPaths, OnlyPlainRelativePathsAreContained) {
  for (std::string_view path : {"a", "a/b.c", ".hidden/x", "a..b/c"}) EXPECT_TRUE(is_contained_relative_path(path)) << path;
  for (std::string_view path : {"", "/etc/passwd", "../x", "a/../b", "a/./b", "a//b", "a/", "..", "."})
    EXPECT_FALSE(is_contained_relative_path(path)) << path;
}

TEST(BlobHelpers, TextAndLines) {
  EXPECT_EQ(blob_as_text("plain"), "plain");
  auto bad = blob_as_text("caf\xe9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "caf\xe9");

  auto reader = blob_reader("one\r\ntwo\nthree");
  EXPECT_EQ(reader.next_line(), "one\r\n");
  EXPECT_EQ(reader.next_line(), "two\n");
  EXPECT_EQ(reader.next_line(), "three");
  EXPECT_FALSE(reader.next_line());
}

}  // namespace
}  // namespace varno
