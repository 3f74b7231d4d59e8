#include "index_manager/bootstrap.hpp"

#include <gtest/gtest.h>

#include "manager_test_support.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::append_commits;
using testing::GitRepo;
using testing::ManagerHarness;

std::size_t document_count(IndexManager& manager) {
  auto read = manager.current.try_read();
  if (read.outcome != IndexLock::TryRead::Acquired || read.guard->get() == nullptr) return 0;
  std::size_t count = 0;
  auto documents = read.guard->get()->documents();
  while (documents->next()) ++count;
  return count;
}

std::size_t line_count(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(Bootstrap, FreshRepositoryBuildsAtHead) {
  GitRepo repo;
  repo.write("a.txt", "alpha beta gamma\n");
  repo.write("src/lib.rs", "fn main() { println!(\"hello\"); }\n");
  repo.write("docs/guide/intro.md", "# Introduction\nSome words here.\n");
  repo.write("z.py", "print('zeta')\n");
  const auto head = repo.commit_all();
  ManagerHarness harness(repo.root());
  bool notified = false;
  harness.manager->on_bootstrapped = [&] { notified = true; };

  run_bootstrap_job(harness.manager);
  EXPECT_TRUE(notified);
  EXPECT_EQ(harness.manager->status.load(), static_cast<std::uint8_t>(IndexStatus::Ready));
  EXPECT_EQ(harness.manager->bootstrap_status(), IndexBootstrapStatus::succeeded());
  EXPECT_EQ(document_count(*harness.manager), line_count(repo.git("ls-tree -r HEAD")));
  EXPECT_TRUE(fs::exists(harness.cache() / head.hex() / "metadata.json"));
  for (const char* message : {"bootstrapping repository index at", "looking for best possible index (current_sha=",
                              "no candidate indexes found; building for main branch (commit=" /* master */,
                              "index constructed in ", "reset index to head in ", "index OK in "}) {
    EXPECT_TRUE(harness.sink->has(message)) << message << "\n" << harness.sink->dump();
  }
}

// One cached index at revision 1; HEAD moves to revision 5000, then 5001.
TEST(Bootstrap, CachedIndexReusedBelowTheRevisionLimit) {
  GitRepo repo;
  repo.write("a.txt", "alpha beta gamma\n");
  const auto first = repo.commit_all();
  {
    ManagerHarness harness(repo.root());
    ASSERT_TRUE(bootstrap(*harness.manager));
  }
  append_commits(repo, 4999);
  repo.git("reset -q --hard");
  {
    ManagerHarness harness(repo.root());
    ASSERT_TRUE(bootstrap(*harness.manager)) << harness.sink->dump();
    EXPECT_TRUE(harness.sink->has("is 4999 commits away")) << harness.sink->dump();
    EXPECT_TRUE(harness.sink->has("loading index for commit " + first.hex()));
    EXPECT_FALSE(harness.sink->has("starting index build"));
    EXPECT_TRUE(harness.sink->has("reset index to head in ")) << harness.sink->dump();
    EXPECT_TRUE(harness.sink->has(": 1 documents in commit, 0 in worktree")) << harness.sink->dump();
  }
  append_commits(repo, 1);
  repo.git("reset -q --hard");
  {
    ManagerHarness harness(repo.root());
    ASSERT_TRUE(bootstrap(*harness.manager)) << harness.sink->dump();
    EXPECT_TRUE(harness.sink->has("no candidate indexes found (best is 5000 commits away)")) << harness.sink->dump();
    EXPECT_TRUE(harness.sink->has("starting index build"));
    EXPECT_TRUE(fs::exists(harness.cache() / repo.head().hex()));
    EXPECT_TRUE(fs::exists(harness.cache() / first.hex()));  // kept by the age rule
  }
}

// No cached index: the main branch is built when it is close to HEAD.
TEST(Bootstrap, MainBranchBuiltBelowTheRevisionLimit) {
  GitRepo repo;
  repo.write("a.txt", "alpha beta gamma\n");
  const auto main = repo.commit_all();
  repo.git("checkout -q -b work");
  append_commits(repo, 4999, "work");
  repo.git("reset -q --hard");
  {
    ManagerHarness harness(repo.root());
    ASSERT_TRUE(bootstrap(*harness.manager)) << harness.sink->dump();
    EXPECT_TRUE(harness.sink->has("no candidate indexes found; building for main branch (commit=" + main.hex() + ")"));
    EXPECT_TRUE(fs::exists(harness.cache() / main.hex()));
    fs::remove_all(harness.cache());
  }
  append_commits(repo, 1, "work");
  repo.git("reset -q --hard");
  {
    ManagerHarness harness(repo.root());
    ASSERT_TRUE(bootstrap(*harness.manager)) << harness.sink->dump();
    EXPECT_TRUE(harness.sink->has("main branch is 5000 commits away; falling back to current commit"));
    EXPECT_TRUE(fs::exists(harness.cache() / repo.head().hex()));
  }
}

TEST(Bootstrap, TooLargeResetOfCachedIndexRebuildsAtHead) {
  GitRepo repo;
  repo.write("a.txt", "alpha beta gamma\n");
  const auto first = repo.commit_all();
  {
    ManagerHarness harness(repo.root());
    ASSERT_TRUE(bootstrap(*harness.manager));
  }
  for (int i = 0; i < 5; ++i) repo.write("f" + std::to_string(i) + ".txt", "file number " + std::to_string(i) + "\n");
  const auto head = repo.commit_all();
  ManagerLimits limits;
  limits.max_in_memory_documents = 3;
  ManagerHarness harness(repo.root(), limits);
  ASSERT_TRUE(bootstrap(*harness.manager)) << harness.sink->dump();
  EXPECT_TRUE(harness.sink->has("cached index for commit " + first.hex() + " needs 5 in-memory entries to reset to " +
                                head.hex() + "; rebuilding at current commit"))
      << harness.sink->dump();
  EXPECT_EQ(document_count(*harness.manager), 6u);

  // Too many untracked files for the limit, even after the rebuild.
  for (int i = 0; i < 4; ++i) repo.write("new" + std::to_string(i) + ".txt", "untracked " + std::to_string(i) + "\n");
  limits.max_untracked_documents = 100;
  ManagerHarness second(repo.root(), limits);
  auto result = bootstrap(*second.manager);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "index is too large to fit in memory (4 documents)");
  EXPECT_EQ(second.manager->status.load(), static_cast<std::uint8_t>(IndexStatus::TooLarge));
  EXPECT_EQ(second.manager->status_detail.load(), 4u);
  EXPECT_EQ(second.manager->bootstrap_status(), IndexBootstrapStatus::failed("too_large"));
}

TEST(Bootstrap, NoIndexAndNoMainBranchFails) {
  GitRepo repo;
  repo.git("checkout -q -b trunk");
  repo.write("a.txt", "alpha beta gamma\n");
  repo.commit_all();
  ManagerHarness harness(repo.root());
  run_bootstrap_job(harness.manager);
  EXPECT_EQ(harness.manager->status.load(), static_cast<std::uint8_t>(IndexStatus::Error));
  EXPECT_EQ(harness.manager->bootstrap_status(), IndexBootstrapStatus::failed("failed"));
  EXPECT_TRUE(harness.sink->has("index failed to bootstrap: failed to reset index")) << harness.sink->dump();
  EXPECT_FALSE(harness.manager->has_index());
}

TEST(Bootstrap, MissingCacheDirectoryFailsEveryTimeWithTheSameText) {
  auto pool = std::make_shared<IndexWorkerPool>(1);
  auto sink = std::make_shared<testing::RecordingSink>();
  ManagerConfig config;
  config.root = fs::temp_directory_path() / "varno-no-repository-here";
  auto manager = std::make_shared<IndexManager>(std::move(config), pool, std::make_shared<ThreadJobRunner>(1),
                                                nullptr, sink);
  auto first = bootstrap(*manager);
  auto second = bootstrap(*manager);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_TRUE(first.error().message().starts_with("Failed to get cache path: ")) << first.error().message();
  EXPECT_EQ(first.error().message(), second.error().message());
  EXPECT_EQ(manager->status.load(), static_cast<std::uint8_t>(IndexStatus::Error));
  EXPECT_EQ(manager->bootstrap_status(), IndexBootstrapStatus::failed("failed"));
}

TEST(Bootstrap, BuilderFailureIsBuildFailed) {
  GitRepo repo;
  repo.write("a.txt", "alpha beta gamma\n");
  repo.commit_all();
  // An exclude that is not a valid glob fails the build.
  ManagerHarness harness(repo.root(), {}, ignore::FileFilter::NoFilter, std::vector<std::string>{"a{b"});
  auto result = bootstrap(*harness.manager);
  ASSERT_FALSE(result);
  EXPECT_EQ(harness.manager->status.load(), static_cast<std::uint8_t>(IndexStatus::BuildFailed))
      << harness.sink->dump();
  EXPECT_EQ(harness.manager->bootstrap_status(), IndexBootstrapStatus::failed("no_index_found"));
  EXPECT_TRUE(harness.sink->has("index build failed: "));
}

}  // namespace
}  // namespace varno

namespace varno {
namespace {

std::shared_ptr<IndexManager> bare_manager(const fs::path& root, std::shared_ptr<testing::RecordingSink> sink) {
  auto pool = std::make_shared<IndexWorkerPool>(2);
  ManagerConfig config;
  config.root = root;
  config.bare = true;
  return std::make_shared<IndexManager>(std::move(config), pool, std::make_shared<ThreadJobRunner>(1),
                                        std::make_shared<InProcessBuilder>(pool, ignore::FileFilter::NoFilter,
                                                                           std::nullopt),
                                        sink);
}

TEST(BareBootstrap, BuildsThenReindexesACachedIndexAcrossTheTreeDifference) {
  GitRepo repo;
  repo.write("a.txt", "alpha beta gamma\n");
  repo.commit_all();
  auto sink = std::make_shared<testing::RecordingSink>();
  {
    auto manager = bare_manager(repo.root(), sink);
    ASSERT_TRUE(bootstrap(*manager)) << sink->dump();
    EXPECT_TRUE(sink->has("bare bootstrap: base " + repo.head().hex() + " (rev 1)"));
    EXPECT_EQ(document_count(*manager), 1u);
  }
  repo.write("b.txt", "a second file\n");
  const auto head = repo.commit_all();
  sink->clear();
  auto manager = bare_manager(repo.root(), sink);
  ASSERT_TRUE(bootstrap(*manager)) << sink->dump();
  EXPECT_TRUE(sink->has("bare reset index to head in ")) << sink->dump();
  EXPECT_TRUE(sink->has(": 1 paths reindexed"));
  EXPECT_FALSE(sink->has("starting index build"));
  EXPECT_EQ(document_count(*manager), 2u);
  auto read = manager->current.try_read();
  ASSERT_EQ(read.outcome, IndexLock::TryRead::Acquired);
  EXPECT_TRUE(read.guard->get()->is_bare());
  EXPECT_EQ(read.guard->get()->commit_id(), head.bytes);
}

TEST(BareBootstrap, UnbornHeadTakesTheLongestBranchTip) {
  GitRepo repo;
  repo.write("a.txt", "alpha beta gamma\n");
  repo.commit_all();
  repo.git("checkout -q -b longer");
  repo.write("b.txt", "beta\n");
  repo.commit_all();
  const auto tip = repo.commit_all("another");
  repo.git("symbolic-ref HEAD refs/heads/unborn");
  auto sink = std::make_shared<testing::RecordingSink>();
  auto manager = bare_manager(repo.root(), sink);
  ASSERT_TRUE(bootstrap(*manager)) << sink->dump();
  EXPECT_TRUE(sink->has("bare bootstrap: base " + tip.hex() + " (rev 3)")) << sink->dump();
}

}  // namespace
}  // namespace varno
