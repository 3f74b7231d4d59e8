#include "index_manager/refresh.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <set>

#include "manager_test_support.hpp"
#include "index_manager/bootstrap.hpp"
#include "index_manager/manager_reset.hpp"
#include "git_access/worktree_status.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::ManagerHarness;
using testing::sh;
using testing::shell_quote;

std::set<std::string> indexed_paths(IndexManager& manager) {
  std::set<std::string> out;
  auto read = manager.current.try_read();
  if (read.outcome != IndexLock::TryRead::Acquired || read.guard->get() == nullptr) return out;
  auto documents = read.guard->get()->documents();
  while (auto document = documents->next()) out.emplace(document->second);
  return out;
}

class RefreshTest : public ::testing::Test {
 protected:
  void start(ManagerLimits limits = {}, ignore::FileFilter filter = ignore::FileFilter::NoFilter) {
    repo.write("base.txt", "the committed base file\n");
    repo.commit_all();
    harness = std::make_unique<ManagerHarness>(repo.root(), limits, filter);
    ASSERT_TRUE(bootstrap(*harness->manager)) << harness->sink->dump();
    harness->sink->clear();
  }
  IndexManager& manager() { return *harness->manager; }
  testing::RecordingSink& sink() { return *harness->sink; }

  GitRepo repo;
  std::unique_ptr<ManagerHarness> harness;
};

TEST_F(RefreshTest, BareManagerChangesNothing) {
  auto pool = std::make_shared<IndexWorkerPool>(1);
  ManagerConfig config;
  config.root = repo.root();
  config.bare = true;
  IndexManager manager(std::move(config), pool, std::make_shared<ThreadJobRunner>(1), nullptr,
                       std::make_shared<testing::RecordingSink>());
  manager.pending.mark_head_changed();
  manager.pending.record("x.txt", FileEventKind::Created);
  refresh(manager);
  EXPECT_TRUE(manager.pending.take_git_changes());
  EXPECT_EQ(manager.pending.len(), 1u);
}

TEST_F(RefreshTest, HeadChangeAloneRefreshesTheStatusCache) {
  start();
  repo.write("new.txt", "untracked now\n");
  manager().pending.mark_head_changed();
  refresh(manager());
  EXPECT_TRUE(sink().has("refreshed status cache due to pending git operations"));
  EXPECT_FALSE(manager().pending.has_pending());
  EXPECT_EQ(manager().status_cache->value.entries.at("new.txt"), WorktreeStatus::Untracked);
  EXPECT_EQ(indexed_paths(manager()), (std::set<std::string>{"base.txt"}));
}

TEST_F(RefreshTest, DirectoriesExpandIntoTheFilesTheBuilderAccepts) {
  start({}, ignore::FileFilter::HiddenFileFilter);
  repo.write("newdir/a.txt", "file a\n");
  repo.write("newdir/b.txt", "file b\n");
  repo.write("newdir/deep/c.txt", "file c\n");
  repo.write("newdir/.hidden", "hidden file\n");
  repo.write("outside/d.txt", "file d\n");
  repo.symlink(repo.root() / "outside", "linked");         // recorded itself: expanded
  repo.symlink(repo.root() / "outside", "newdir/inner");   // inside a walk: not followed
  manager().pending.record("newdir", FileEventKind::Created);
  manager().pending.record("linked", FileEventKind::Created);
  refresh(manager());
  EXPECT_TRUE(sink().has("expanded 2 directories into 4 file events")) << sink().dump();
  EXPECT_EQ(indexed_paths(manager()),
            (std::set<std::string>{"base.txt", "newdir/a.txt", "newdir/b.txt", "newdir/deep/c.txt", "linked/d.txt"}));
  EXPECT_EQ(manager().pending.len(), 0u);
}

TEST_F(RefreshTest, DirectoryExpansionStopsAtItsDepthLimitAndSkipsNulPaths) {
  start();
  // The system cuts such a path at the NUL, so every entry under it would
  // be the worktree again.
  manager().pending.record(std::string("\0x", 2), FileEventKind::Created);
  std::string deep = "deep";
  for (int i = 0; i < 300; ++i) deep += "/d";
  repo.write("deep/shallow.txt", "near\n");
  repo.write(deep + "/far.txt", "too deep\n");
  manager().pending.record("deep", FileEventKind::Created);
  refresh(manager());
  EXPECT_TRUE(sink().has("expanded 1 directories into 1 file events")) << sink().dump();
  EXPECT_EQ(indexed_paths(manager()), (std::set<std::string>{"base.txt", "deep/shallow.txt"}));
}

TEST_F(RefreshTest, IgnoredFilesAgreeWithGitCheckIgnore) {
  repo.write(".gitignore", "*.log\nbuild/\n!keep.log\ndocs/**/*.tmp\n/rooted.txt\n");
  repo.write("tracked.log", "tracked but ignored\n");
  repo.git("add -f tracked.log");
  start();
  const std::vector<std::string> paths = {"a.log",         "keep.log",          "build/out.txt",
                                          "src/build/x.c", "docs/a/b/c.tmp",    "docs/c.tmp.txt",
                                          "rooted.txt",    "sub/rooted.txt",    "tracked.log",
                                          "plain.c",       "dir/deeper/ok.txt", "build"};
  std::set<std::string> expected = {"base.txt", ".gitignore"};
  for (const auto& path : paths) {
    if (path == "build") continue;
    repo.write(path, "content of " + path + "\n");
    const int status = std::system(("git -C " + shell_quote(repo.root().string()) + " check-ignore --no-index -q " +
                                    shell_quote(path))
                                       .c_str());
    if (WEXITSTATUS(status) == 1) expected.insert(path);
  }
  ASSERT_GT(expected.size(), 5u);
  ASSERT_LT(expected.size(), paths.size() + 1);
  for (const auto& path : paths) manager().pending.record(path, FileEventKind::Created);
  refresh(manager());
  auto indexed = indexed_paths(manager());
  indexed.erase("tracked.log");  // committed: in the base whatever its event
  expected.erase("tracked.log");
  EXPECT_EQ(indexed, expected) << sink().dump();
  EXPECT_TRUE(sink().has("dropped ")) << sink().dump();
}

TEST_F(RefreshTest, MoreThanMaxChangedPathsTriggersAFullReset) {
  ManagerLimits limits;
  limits.max_untracked_documents = 5000;
  start(limits);
  for (int i = 0; i < 1001; ++i) repo.write("many/" + std::to_string(i) + ".txt", "number " + std::to_string(i) + "\n");
  for (int i = 0; i < 1000; ++i) manager().pending.record("many/" + std::to_string(i) + ".txt", FileEventKind::Created);
  refresh(manager());
  EXPECT_TRUE(sink().has("refreshing index (1000 stale documents detected)")) << sink().dump();
  EXPECT_TRUE(sink().has("refreshed 1000 new documents in "));
  EXPECT_FALSE(sink().has("triggering a reset"));

  sink().clear();
  for (int i = 0; i < 1001; ++i) manager().pending.record("many/" + std::to_string(i) + ".txt", FileEventKind::Modified);
  refresh(manager());
  EXPECT_TRUE(sink().has("found 1001 pending documents; triggering a reset")) << sink().dump();
  EXPECT_TRUE(sink().has("FORCE resetting index"));
  EXPECT_TRUE(sink().has("reset index to head in "));
  EXPECT_EQ(indexed_paths(manager()).size(), 1002u);
  EXPECT_EQ(manager().status.load(), static_cast<std::uint8_t>(IndexStatus::Ready));
}

TEST_F(RefreshTest, FailedUpdateKeepsTheEventsAndEmptiesTheIndex) {
  ManagerLimits limits;
  limits.max_in_memory_documents = 2;
  start(limits);
  for (const char* name : {"x.txt", "y.txt", "z.txt"}) {
    repo.write(name, std::string("new file ") + name + "\n");
    manager().pending.record(name, FileEventKind::Created);
  }
  refresh(manager());
  EXPECT_TRUE(sink().has("error refreshing index: TooLarge(3)")) << sink().dump();
  EXPECT_EQ(manager().status.load(), static_cast<std::uint8_t>(IndexStatus::TooLarge));
  EXPECT_EQ(manager().status_detail.load(), 3u);
  EXPECT_FALSE(manager().has_index());
  // The events are back, clean.
  EXPECT_EQ(manager().pending.len(), 3u);
  EXPECT_FALSE(manager().pending.take_dirty());

  // Without an index the next refresh discards them: a bootstrap rebuilds
  // the worktree state from git.
  refresh(manager());
  EXPECT_EQ(manager().pending.len(), 0u);
}

TEST_F(RefreshTest, SuccessfulUpdateBringsTheStatusCacheUpToDate) {
  start();
  repo.write("staged.txt", "staged new file\n");
  repo.write("untracked.txt", "untracked file\n");
  repo.git("add staged.txt");
  {
    auto opened = repo.open();
    auto changes = git::collect_changed_files(*opened);
    ASSERT_TRUE(changes);
    std::lock_guard lock(manager().status_cache->mutex);
    replace_status_cache(manager().status_cache->value, *changes);
  }
  repo.write("fresh.txt", "a new untracked file\n");
  repo.git("rm -q --cached staged.txt");
  repo.remove("staged.txt");
  repo.write("untracked.txt", "untracked file, changed\n");
  manager().pending.record("fresh.txt", FileEventKind::Created);
  manager().pending.record("staged.txt", FileEventKind::Deleted);
  manager().pending.record("untracked.txt", FileEventKind::Modified);
  refresh(manager());
  const auto& entries = manager().status_cache->value.entries;
  EXPECT_EQ(entries.at("fresh.txt"), WorktreeStatus::Untracked);
  EXPECT_FALSE(entries.contains("staged.txt"));
  EXPECT_EQ(entries.at("untracked.txt"), WorktreeStatus::Untracked);
}

TEST_F(RefreshTest, QueueRefreshQueuesOneJobUntilItRuns) {
  start();
  auto block = std::make_shared<std::promise<void>>();
  auto blocked = block->get_future().share();
  // Occupy both job threads so the queued refresh waits.
  for (int i = 0; i < 2; ++i) harness->jobs->spawn([blocked] { blocked.wait(); });
  queue_refresh(harness->manager);
  queue_refresh(harness->manager);
  EXPECT_EQ(sink().count("queued background index refresh for '" + repo.root().string() + "'"), 1u);
  block->set_value();
  harness->jobs->wait_idle();
  EXPECT_FALSE(manager().refresh_queued.load());
  queue_refresh(harness->manager);
  harness->jobs->wait_idle();
  EXPECT_EQ(sink().count("queued background index refresh"), 2u);
}

// Refreshes of one manager run one after the other: a later one waits
// instead of finding the index taken out and discarding its events.
TEST_F(RefreshTest, ConcurrentRefreshesLoseNoEvents) {
  start();
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 5; ++i) {
      const std::string name = "r" + std::to_string(round) + "_" + std::to_string(i) + ".txt";
      repo.write(name, "round file " + name + "\n");
      manager().pending.record(name, FileEventKind::Created);
    }
    spawn_refresh_job(harness->manager);
    spawn_refresh_job(harness->manager);
  }
  harness->jobs->wait_idle();
  EXPECT_EQ(indexed_paths(manager()).size(), 31u) << sink().dump();
  EXPECT_FALSE(manager().pending.has_pending());
}

}  // namespace
}  // namespace varno

namespace varno {
namespace {

// File events are dropped by the rules that decide a reset's untracked
// files, which are git's: rules that libgit2 reads otherwise included.
TEST_F(RefreshTest, EventsAreDroppedAsGitIgnoresTheirFiles) {
  repo.write(".gitignore", "doc\ntab\t\n");
  repo.write("sub/.gitignore", "!doc\n");
  repo.write("[x]/.gitignore", "*\n!x\n");
  repo.write(".git/info/exclude", "!kept\n");
  repo.write("excludes", "kept\ndropped\n");
  repo.git("config core.excludesFile " + shell_quote((repo.root() / "excludes").string()));
  start();
  const std::vector<std::string> paths = {"doc", "sub/doc", "tab", "tab\t", "[x]/x", "[x]/y", "kept", "dropped"};
  for (const auto& path : paths) {
    repo.write(path, "content of " + path + "\n");
    manager().pending.record(path, FileEventKind::Created);
  }
  refresh(manager());
  // What git lists, tracked or not.
  std::set<std::string> expected;
  for (auto& p : git::testing::split_nul(repo.git("ls-files -z --cached --others --exclude-standard")))
    expected.insert(p);
  ASSERT_TRUE(expected.contains("sub/doc") && expected.contains("kept") && !expected.contains("tab\t"));
  auto indexed = indexed_paths(manager());
  EXPECT_EQ(indexed, expected) << sink().dump();
}

}  // namespace
}  // namespace varno

namespace varno {
namespace {

// A new directory that holds a repository of its own: its files come in as
// events, never those of its ".git".
TEST_F(RefreshTest, ExpandedDirectoriesNeverBringInGitsOwnFiles) {
  start();
  repo.write("nested/a.txt", "a\n");
  sh("git init -q " + shell_quote((repo.root() / "nested").string()));
  manager().pending.record("nested", FileEventKind::Created);
  refresh(manager());
  EXPECT_EQ(indexed_paths(manager()), (std::set<std::string>{"base.txt", "nested/a.txt"})) << sink().dump();
}

// Only a bootstrap that failed on a read of the repository or the worktree
// runs again on file events: one that failed for what will not change with
// a saved file fails the same way, and is not run after every save.
TEST(RefreshAfterFailedBootstrap, RunsTheBootstrapAgainOnlyAfterAFailedRead) {
  constexpr std::string_view kAgain = "bootstrapping again on file events after a failed bootstrap";
  enum class Fault { NoMainBranch, FifoExcludes, UnbornHead };
  struct Case {
    const char* name;
    Fault fault;
    bool failed_read;
  };
  for (const Case& c : {Case{"no main branch and no cached index", Fault::NoMainBranch, false},
                        Case{"a FIFO where git reads its excludes", Fault::FifoExcludes, true},
                        Case{"no commit yet", Fault::UnbornHead, true}}) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    if (c.fault == Fault::NoMainBranch) repo.git("checkout -q -b trunk");
    repo.write("a.txt", "alpha beta gamma\n");
    if (c.fault != Fault::UnbornHead) repo.commit_all();
    const fs::path exclude = repo.root() / ".git" / "info" / "exclude";
    if (c.fault == Fault::FifoExcludes) {
      fs::create_directories(exclude.parent_path());
      fs::remove(exclude);
      ASSERT_EQ(::mkfifo(exclude.c_str(), 0600), 0);
    }
    ManagerHarness harness(repo.root());
    ASSERT_FALSE(bootstrap(*harness.manager));
    EXPECT_EQ(harness.manager->bootstrap_status(), IndexBootstrapStatus::failed("failed"));
    // What mends a failed read.
    if (c.fault == Fault::FifoExcludes) fs::remove(exclude);
    if (c.fault == Fault::UnbornHead) repo.commit_all();
    harness.sink->clear();

    repo.write("b.txt", "a saved file\n");
    harness.manager->pending.record("b.txt", FileEventKind::Created);
    refresh(*harness.manager);
    EXPECT_EQ(harness.sink->has(kAgain), c.failed_read) << harness.sink->dump();
    EXPECT_EQ(harness.manager->has_index(), c.failed_read) << harness.sink->dump();
  }
}

}  // namespace
}  // namespace varno
