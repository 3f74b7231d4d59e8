#include "index_manager/manager_reset.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "manager_test_support.hpp"
#include "index_manager/bootstrap.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::ManagerHarness;
using testing::sh;
using testing::shell_quote;

std::map<std::string, WorktreeStatus> cache_of(IndexManager& manager) {
  std::lock_guard lock(manager.status_cache->mutex);
  return {manager.status_cache->value.entries.begin(), manager.status_cache->value.entries.end()};
}

// git's own view: `git status --porcelain -uall --no-renames`, mapped to the
// cache's values; submodule lines are replaced by the submodule's own status.
std::map<std::string, WorktreeStatus> git_status(const fs::path& root, const std::string& prefix = "") {
  std::map<std::string, WorktreeStatus> out;
  std::istringstream lines(sh("git -C " + shell_quote(root.string()) + " status --porcelain -uall --no-renames"));
  std::string line;
  while (std::getline(lines, line)) {
    const std::string xy = line.substr(0, 2);
    const std::string path = line.substr(3);
    if (fs::exists(root / path / ".git")) {
      auto inner = git_status(root / path, prefix + path + "/");
      out.insert(inner.begin(), inner.end());
      continue;
    }
    WorktreeStatus status = WorktreeStatus::Modified;
    if (xy == "??") status = WorktreeStatus::Untracked;
    else if (xy[0] == 'A') status = WorktreeStatus::Added;
    else if (xy[0] == 'D' || xy[1] == 'D') status = WorktreeStatus::Deleted;
    out[prefix + path] = status;
  }
  return out;
}

DiskIndexPtr built_base(ManagerHarness& harness, const GitRepo& repo) {
  auto built = harness.manager->builder->build_index(harness.cache(), repo.root(), repo.head());
  EXPECT_TRUE(built);
  auto loaded = deserialize_disk_index(built->index);
  EXPECT_TRUE(loaded);
  return std::move(*loaded);
}

TEST(ResetToHead, StatusCacheEqualsGitStatusWithSubmodules) {
  GitRepo inner;
  inner.write("lib.c", "int lib(void) { return 1; }\n");
  inner.write("keep.c", "int keep(void) { return 2; }\n");
  inner.commit_all();

  GitRepo repo;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) repo.write(name, std::string("content of ") + name + "\n");
  repo.git("-c protocol.file.allow=always submodule add -q " + shell_quote(inner.root().string()) + " sub");
  repo.commit_all();

  repo.write("a.txt", "changed a\n");           // modified in the worktree
  repo.write("d.txt", "changed d\n");
  repo.git("add d.txt");                        // modified in the git index
  repo.write("staged.txt", "new and staged\n");
  repo.git("add staged.txt");                   // added
  repo.remove("b.txt");                         // deleted in the worktree
  repo.git("rm -q c.txt");                      // deleted in the git index
  repo.write("u1.txt", "untracked one\n");
  repo.write("dir/deep/u2.txt", "untracked two\n");
  repo.write("sub/lib.c", "int lib(void) { return 42; }\n");
  repo.write("sub/extra.c", "int extra;\n");

  ManagerHarness harness(repo.root());
  const auto expected = git_status(repo.root());
  ASSERT_EQ(expected.size(), 9u);
  ASSERT_TRUE(reset_index_to_head(*harness.manager, repo.head(), built_base(harness, repo)));
  EXPECT_EQ(cache_of(*harness.manager), expected);
  EXPECT_TRUE(harness.manager->status_cache->value.valid);
  EXPECT_TRUE(harness.sink->has(" documents in commit, ")) << harness.sink->dump();

  // The worktree's documents replaced the committed ones in the index.
  auto read = harness.manager->current.try_read();
  ASSERT_EQ(read.outcome, IndexLock::TryRead::Acquired);
  const Index* index = read.guard->get();
  ASSERT_NE(index, nullptr);
  std::set<std::string> listed;
  auto documents = index->documents();
  while (auto document = documents->next()) listed.emplace(document->second);
  EXPECT_TRUE(listed.contains("sub/extra.c"));
  EXPECT_TRUE(listed.contains("sub/keep.c"));
  EXPECT_TRUE(listed.contains("dir/deep/u2.txt"));
  EXPECT_FALSE(listed.contains("b.txt"));
  EXPECT_FALSE(listed.contains("c.txt"));
}

TEST(ResetToHead, BrokenOrMissingSubmodulesAreSkipped) {
  GitRepo inner;
  inner.write("lib.c", "int lib(void) { return 1; }\n");
  inner.commit_all();
  GitRepo repo;
  repo.write("a.txt", "alpha\n");
  for (const char* name : {"one", "two"}) {
    repo.git("-c protocol.file.allow=always submodule add -q " + shell_quote(inner.root().string()) + " " + name);
  }
  repo.commit_all();
  repo.write("one/new.c", "int fresh;\n");
  repo.write("two/new.c", "int fresh;\n");
  repo.write("u.txt", "untracked\n");
  // "one": a git index too short to be one; "two": its directory is gone.
  fs::resize_file(repo.root() / ".git/modules/one/index", 10);
  repo.remove("two");

  ManagerHarness harness(repo.root());
  ASSERT_TRUE(reset_index_to_head(*harness.manager, repo.head(), built_base(harness, repo))) << harness.sink->dump();
  const std::map<std::string, WorktreeStatus> expected{{"u.txt", WorktreeStatus::Untracked}};
  EXPECT_EQ(cache_of(*harness.manager), expected);
}

TEST(ResetToHead, UntrackedLimitFiresAtExactlyTheLimit) {
  GitRepo repo;
  repo.write("a.txt", "alpha beta gamma\n");
  repo.commit_all();
  for (int i = 0; i < 999; ++i) repo.write("u/" + std::to_string(i) + ".txt", "untracked file " + std::to_string(i) + "\n");

  ManagerLimits limits;
  limits.max_in_memory_documents = 5000;
  ManagerHarness harness(repo.root(), limits);
  ASSERT_TRUE(reset_index_to_head(*harness.manager, repo.head(), built_base(harness, repo))) << harness.sink->dump();
  EXPECT_TRUE(harness.sink->has(": 0 documents in commit, 999 in worktree")) << harness.sink->dump();

  // One more untracked file: 1000 is refused. The previous index stays, and
  // what file events recorded is kept.
  repo.write("u/last.txt", "untracked file last\n");
  harness.manager->pending.record("a.txt", FileEventKind::Modified);
  auto result = reset_index_to_head(*harness.manager, repo.head(), built_base(harness, repo));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "TooManyUntracked(1000)");
  EXPECT_TRUE(harness.sink->has("failed to reset index: TooManyUntracked(1000)"));
  EXPECT_TRUE(harness.manager->has_index());
  EXPECT_EQ(harness.manager->pending.len(), 1u);
  EXPECT_FALSE(harness.manager->status_cache->value.valid);
}

TEST(ResetToHead, WorktreeLimitCountsCreatedAndModifiedFilesOnly) {
  GitRepo repo;
  for (int i = 0; i < 6; ++i) repo.write("t" + std::to_string(i) + ".txt", "tracked " + std::to_string(i) + "\n");
  repo.commit_all();
  ManagerLimits limits;
  limits.max_in_memory_documents = 3;
  ManagerHarness harness(repo.root(), limits);

  for (int i = 0; i < 6; ++i) repo.remove("t" + std::to_string(i) + ".txt");
  EXPECT_TRUE(reset_index_to_head(*harness.manager, repo.head(), built_base(harness, repo))) << harness.sink->dump();

  repo.git("checkout -q -- .");
  for (int i = 0; i < 4; ++i) repo.write("t" + std::to_string(i) + ".txt", "modified " + std::to_string(i) + "\n");
  auto result = reset_index_to_head(*harness.manager, repo.head(), built_base(harness, repo));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), IndexManagerError::Kind::TooLarge);
}

TEST(ResetToHead, ReplaceStatusCacheKeepsTheLastEntryOfAPath) {
  StatusCache cache;
  cache.entries["stale"] = WorktreeStatus::Modified;
  replace_status_cache(cache, {{"a", true, git::TreeChangeKind::Added},
                               {"b", false, git::TreeChangeKind::Added},
                               {"c", true, git::TreeChangeKind::Modified},
                               {"d", true, git::TreeChangeKind::Deleted},
                               {"a", true, git::TreeChangeKind::Deleted}});
  EXPECT_TRUE(cache.valid);
  const std::map<std::string, WorktreeStatus> expected{{"a", WorktreeStatus::Deleted},
                                                       {"b", WorktreeStatus::Untracked},
                                                       {"c", WorktreeStatus::Modified},
                                                       {"d", WorktreeStatus::Deleted}};
  const std::map<std::string, WorktreeStatus> actual(cache.entries.begin(), cache.entries.end());
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace varno
