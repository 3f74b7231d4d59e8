#include "snapvault/git_dir/stale_paths.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace snapvault::git_dir {
namespace {

std::vector<std::string> collect(std::span<const IndexEntryPath> entries,
                                 const std::unordered_set<std::string>& captured) {
  std::vector<std::string> out;
  auto paths = stale_git_dir_paths(entries, captured);
  while (auto p = paths.next()) out.push_back(*p);
  return out;
}

TEST(StaleGitDirPaths, YieldsUncapturedAndNestedGitDirectoryEntries) {
  const std::vector<IndexEntryPath> entries = {
      {".git/HEAD"},          {".git/ORIG_HEAD"},  {"vendor/lib/.git/config"}, {".zevaza/workflows/ci.yml"},
      {".gitignore"},         {".GIT/config"},     {".Git/removed", kEntryRemoveFlag}, {"a/.gitx/b"},
  };
  EXPECT_EQ(collect(entries, {".git/HEAD"}),
            (std::vector<std::string>{".git/ORIG_HEAD", "vendor/lib/.git/config", ".GIT/config"}));
  EXPECT_EQ(collect(entries, {".git/HEAD", ".GIT/config"}),
            (std::vector<std::string>{".git/ORIG_HEAD", "vendor/lib/.git/config"}));
  EXPECT_EQ(collect(entries, {}),
            (std::vector<std::string>{".git/HEAD", ".git/ORIG_HEAD", "vendor/lib/.git/config", ".GIT/config"}));
  // A nested git directory is stale even when its path is in the captured set.
  EXPECT_EQ(collect(entries, {"vendor/lib/.git/config", ".git/HEAD", ".git/ORIG_HEAD", ".GIT/config"}),
            (std::vector<std::string>{"vendor/lib/.git/config"}));
}

}  // namespace
}  // namespace snapvault::git_dir
