// The Merkle tree's file list for generated ignore rules and trees, against
// `git ls-files --others --exclude-standard` on the same tree (nothing
// tracked, so git lists every file it does not ignore).
#include <set>

#include "support.hpp"
#include "test_support/ignore_trees.hpp"

namespace {

using namespace merkle_test;

TEST(MerkleDifferential, FileListAgreesWithGit) {
  IsolatedHome home;
  for (const std::uint64_t seed : test_support::ignore_tree_seeds(15)) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const test_support::IgnoreTree tree = test_support::generate_ignore_tree(seed);
    TempDir t;
    const fs::path root = t.path() / "w";
    ASSERT_EQ(std::system(("git init -q " + shell_quote(root.string())).c_str()), 0);
    test_support::write_ignore_tree(root, tree);
    fs::remove(home.path() / ".gitconfig");
    if (tree.excludes) {
      write_file(home.path() / "excludes", *tree.excludes);
      write_file(home.path() / ".gitconfig", "[core]\n\texcludesFile = ~/excludes\n");
    }
    const auto git = test_support::nul_records(
        run("cd " + shell_quote(root.string()) + " && " + ignore_test::isolated_git_env(home.path()) +
                "git ls-files -z --others --exclude-standard",
            t.path()));
    auto cell = one_root(root);
    ASSERT_TRUE(build(cell));
    const auto files = file_paths(cell);
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), git) << tree.rules_text();
  }
}

}  // namespace
