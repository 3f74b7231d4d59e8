// The untracked files of a worktree status for generated ignore rules and
// trees, some files in the index, against `git ls-files --others
// --exclude-standard` on the same repository.
#include <gtest/gtest.h>

#include <set>

#include "git_access/worktree_status.hpp"
#include "test_support/git_fixture.hpp"
#include "test_support/ignore_trees.hpp"

namespace varno::git {
namespace {

TEST(UntrackedDifferential, UntrackedFilesAgreeWithGit) {
  std::size_t tracked = 0;
  for (const std::uint64_t seed : test_support::ignore_tree_seeds(15)) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const test_support::IgnoreTree tree = test_support::generate_ignore_tree(seed);
    testing::GitRepo repo;
    test_support::write_ignore_tree(repo.root(), tree);
    if (tree.excludes) {
      repo.write(".git/excludes", *tree.excludes);
      repo.git("config core.excludesFile " + testing::shell_quote((repo.root() / ".git/excludes").string()));
    }
    // Tracked files, ignored or not, are never untracked.
    for (const std::string& path : tree.some_files) repo.git("add -f -- " + testing::shell_quote(path));
    tracked += tree.some_files.size();
    const auto git = test_support::nul_records(repo.git("ls-files -z --others --exclude-standard"));
    auto handle = repo.open();
    auto files = collect_changed_files(*handle);
    ASSERT_TRUE(files) << files.error().message();
    std::set<std::string> untracked;
    for (const auto& f : *files)
      if (!f.tracked) untracked.insert(f.path);
    EXPECT_EQ(untracked, git) << tree.rules_text();
  }
  EXPECT_GT(tracked, 0u);
}

}  // namespace
}  // namespace varno::git
