#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codebase_snapshot_history/tree_walk.hpp"
#include "git_access/object_database.hpp"
#include "history_test_support.hpp"

namespace codebase_snapshot_history::testing {
namespace {

// One commit's walk outside a cycle: its pack's ids and the context's results.
struct WalkRun {
  std::expected<WalkOutcome, CycleError> outcome = WalkOutcome::Complete;
  std::set<std::string> ids;
  std::vector<SkippedObject> skipped;
  std::uint64_t files_ignored = 0, dirs_ignored = 0;
  std::optional<std::string> last_path;
};

WalkRun walk(const GitRepo& repo, const std::string& tree, std::optional<std::string> resume, std::uint64_t max) {
  WalkRun run;
  test_support::ScratchDir dir("history-walk");
  auto handle = repo.open();
  auto odb = varno::git::odb_of(*handle);
  HistoryPackSink sink(dir.path(), {}, max);
  run.last_path = resume;
  WalkContext context{**odb,        sink,   run.skipped, run.files_ignored, run.dirs_ignored,
                      run.last_path, resume, !resume,    {}};
  std::string path;
  run.outcome = walk_tree_diff(context, std::nullopt, *GitOid::from_hex(tree), path, WalkMode::Added);
  if (auto packs = sink.writer().finish(); packs && !packs->empty())
    run.ids = ids_of(show_index(packs->back()));
  return run;
}

TEST(HistoryTreeWalk, ResumesAfterATreeTwoLevelsDown) {
  GitRepo repo;
  for (const char* p : {"a/0.txt", "a/b/1.txt", "a/b/c/2.txt", "a/z.txt", "top.txt", "a-b.txt"}) repo.write(p, p);
  repo.commit_all();
  auto id = [&](const std::string& rev) { return trim(repo.git("rev-parse HEAD:" + rev)); };
  const WalkRun run = walk(repo, id(""), "a/b/", 1 << 20);
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(*run.outcome, WalkOutcome::Complete);
  // "a-b.txt" sorts before "a/" and is left out with everything else before the resume path.
  EXPECT_EQ(run.ids, (std::set<std::string>{id("a/b/1.txt"), id("a/b/c"), id("a/b/c/2.txt"), id("a/z.txt"),
                                            id("top.txt")}));
  EXPECT_EQ(run.last_path, "top.txt");
}

TEST(HistoryTreeWalk, PausesBeforeTheObjectThatDoesNotFit) {
  GitRepo repo;
  repo.write("one", std::string(100, '1'));
  repo.commit_all();
  const std::string tree = trim(repo.git("rev-parse HEAD^{tree}"));
  // Room for the root tree only.
  const WalkRun run = walk(repo, tree, std::nullopt, 120);
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(*run.outcome, WalkOutcome::Paused);
  EXPECT_EQ(run.last_path, "");
  EXPECT_EQ(run.ids, std::set<std::string>{tree});
}

TEST(HistoryTreeWalk, OversizeBlobsAreSkippedAndOversizeTreesFail) {
  GitRepo repo;
  repo.write("big", std::string(500, 'b'));
  repo.write("small", "s");
  repo.commit_all();
  const std::string tree = trim(repo.git("rev-parse HEAD^{tree}"));
  const WalkRun run = walk(repo, tree, std::nullopt, 200);
  ASSERT_TRUE(run.outcome);
  ASSERT_EQ(run.skipped.size(), 1u);
  EXPECT_EQ(run.skipped[0].path, "big");
  EXPECT_EQ(run.skipped[0].reason, SkippedObject::Reason::TooLarge);
  EXPECT_EQ(run.skipped[0].size, 500u);
  EXPECT_TRUE(run.ids.contains(trim(repo.git("rev-parse HEAD:small"))));

  const WalkRun tiny = walk(repo, tree, std::nullopt, 10);
  ASSERT_FALSE(tiny.outcome);
  const std::string size = trim(repo.git("cat-file -s " + tree));
  EXPECT_EQ(tiny.outcome.error().message(), "object " + tree + " (tree, " + size + " bytes) exceeds max_pack_size_bytes");
}

TEST(HistoryTreeWalk, NestingPastTheDepthLimitIsADecodeError) {
  GitRepo repo;
  std::string deep;
  for (std::size_t i = 0; i <= kMaxTreeDepth; ++i) deep += "a/";
  deep += "f";
  test_support::write_file(repo.root() / "import", "commit refs/heads/deep\ncommitter t <t@t> 0 +0000\ndata 0\nM 100644 inline " +
                                                       deep + "\ndata 1\nx\n\n");
  repo.git("fast-import --quiet < " + test_support::shell_quote((repo.root() / "import").string()));
  const WalkRun run = walk(repo, trim(repo.git("rev-parse deep^{tree}")), std::nullopt, 1 << 20);
  ASSERT_FALSE(run.outcome);
  EXPECT_NE(run.outcome.error().message().find(fmt::format("tree nesting deeper than {} levels", kMaxTreeDepth)),
            std::string::npos)
      << run.outcome.error().message();
}

TEST(HistoryTreeWalk, GitlinksAndDorvilignoreEdgeCases) {
  GitRepo repo;
  repo.write("keep.txt", "k");
  repo.write("dir/.dorvilignore", "*.txt\n");
  repo.write("dir/x.txt", "x");
  repo.write("dir/y.md", "y");
  repo.git("add -A");
  repo.add_gitlink("module", std::string(40, 'a'));
  // A `.dorvilignore` that names a tree: warned about, no layer.
  const std::string subtree = trim(repo.git("write-tree --prefix=dir/"));
  repo.git("update-index --add --cacheinfo 100644," + subtree + ",other/.dorvilignore");
  repo.write("other/x.txt", "ox");
  repo.git("add other/x.txt");
  repo.git("commit -q -m one");
  auto capture = std::make_shared<LogCapture>();
  WalkRun run;
  {
    base::log::DefaultGuard guard(capture);
    run = walk(repo, trim(repo.git("rev-parse HEAD^{tree}")), std::nullopt, 1 << 20);
  }
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.files_ignored, 1u);  // dir/x.txt
  EXPECT_FALSE(run.ids.contains(std::string(40, 'a')));
  EXPECT_TRUE(run.ids.contains(trim(repo.git("rev-parse HEAD:other/x.txt"))));
  EXPECT_EQ(capture->count(".dorvilignore tree entry points to a non-blob; ignoring layer"), 1u);
}

TEST(HistoryTreeWalk, DirectoryWhollyBeforeResumePath) {
  struct Case {
    const char* dir;
    const char* resume;
    bool before;
  };
  for (const Case& c : std::initializer_list<Case>{{"a", "b", true},
                                                   {"a", "a/b/", false},
                                                   {"a", "a-b", false},  // "a/" sorts after "a-b"
                                                   {"a", "a0", true},
                                                   {"a/b", "a/b/", false},
                                                   {"b", "a/z", false},
                                                   {"a.d", "a/x", true}})
    EXPECT_EQ(directory_wholly_before(c.dir, c.resume), c.before) << c.dir << " vs " << c.resume;
}

}  // namespace
}  // namespace codebase_snapshot_history::testing
