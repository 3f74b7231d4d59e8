// Generated ignore rules and trees through the serial and the parallel
// walk, the untracked listing and the exclusion of single paths, against
// `git ls-files --others --exclude-standard` on the same tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "ignore/git_worktree.hpp"
#include "ignore/global_excludes.hpp"
#include "test_support.hpp"
#include "walk_files.hpp"
#include "test_support/ignore_trees.hpp"

using namespace ignore;
using namespace ignore_test;

namespace {

// A walk with git's rules only: hidden entries listed, no .ignore files.
WalkConfig gitlike(const fs::path& root, std::size_t threads = 0) {
  WalkConfig config(root);
  config.options().hidden = false;
  config.options().ignore = false;
  config.threads = threads;
  return config;
}

}  // namespace

TEST(WalkDifferential, GeneratedRulesAgreeWithGit) {
  EnvGuard home_env("HOME"), xdg_env("XDG_CONFIG_HOME");
  std::size_t files = 0, kept = 0;
  for (const std::uint64_t seed : test_support::ignore_tree_seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const test_support::IgnoreTree tree = test_support::generate_ignore_tree(seed);
    TempDir t;
    const fs::path root = t / "w";
    const fs::path home = t / "home";
    fs::create_directories(home);
    ASSERT_EQ(std::system(("git init -q " + shell_quote(root.string())).c_str()), 0);
    test_support::write_ignore_tree(root, tree);
    if (tree.excludes) {
      write_file(home / "excludes", *tree.excludes);
      write_file(home / ".gitconfig", "[core]\n\texcludesFile = ~/excludes\n");
    }
    home_env.set(home.string());
    xdg_env.set((home / ".config").string());
    const auto git = test_support::nul_records(
        run("cd " + shell_quote(root.string()) + " && " + isolated_git_env(home) +
                "git ls-files -z --others --exclude-standard",
            t.path()));
    const std::string rules = tree.rules_text();

    EXPECT_EQ(serial_files(gitlike(root), root), git) << rules;
    EXPECT_EQ(parallel_files(gitlike(root, 3), root), git) << rules;
    const GitWorktree worktree{root, global_excludes_path()};
    auto untracked = list_untracked_files(worktree, [](std::string_view) { return IndexedAs::Nothing; }, 2);
    ASSERT_TRUE(untracked);
    EXPECT_EQ(std::set<std::string>(untracked->begin(), untracked->end()), git) << rules;
    GitExclusions exclusions(worktree);
    for (const std::string& file : tree.worktree_files())
      EXPECT_EQ(exclusions.is_excluded(file), !git.contains(file)) << file << "\n" << rules;
    files += tree.worktree_files().size();
    kept += git.size();
  }
  // The rules decide both ways often enough for the comparison to mean
  // something (over a run of some length).
  if (test_support::ignore_tree_seeds().size() >= 10) {
    EXPECT_GT(kept, files / 5);
    EXPECT_LT(kept, files - files / 5);
  }
  std::printf("git kept %zu of %zu generated files\n", kept, files);
}
