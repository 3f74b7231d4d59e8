#include "index_manager/file_event.hpp"

#include <gtest/gtest.h>

#include "manager_test_support.hpp"

namespace varno {
namespace {

using testing::GitRepo;
using testing::RecordingSink;

// Keeps spawned jobs instead of running them.
struct HeldJobs final : ManagerJobs {
  std::vector<std::function<void()>> jobs;
  void spawn(std::function<void()> job) override { jobs.push_back(std::move(job)); }
};

struct Workspace {
  std::shared_ptr<HeldJobs> jobs = std::make_shared<HeldJobs>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<IndexManager> manager;
  std::vector<std::uint64_t> signals;

  Workspace(const std::filesystem::path& root, ignore::FileFilter filter = ignore::FileFilter::NoFilter) {
    auto pool = std::make_shared<IndexWorkerPool>(1);
    ManagerConfig config;
    config.root = root;
    auto created = IndexManager::create(std::move(config), pool, jobs,
                                        std::make_shared<InProcessBuilder>(pool, filter, std::nullopt), sink);
    EXPECT_TRUE(created);
    manager = *created;
  }
  // Held jobs hold the manager, which holds the job runner: drop them so
  // that the cycle ends with the test.
  ~Workspace() { jobs->jobs.clear(); }
  FileEventWorkspace entry() {
    return {manager, [this](std::uint64_t count) { signals.push_back(count); }};
  }
};

struct Routing {
  FileEventRouting routing;
  std::vector<std::string> notified;
  explicit Routing(std::vector<FileEventWorkspace> workspaces) {
    routing.workspaces = std::move(workspaces);
    routing.notify_listeners = [this](std::string_view root) { notified.emplace_back(root); };
  }
  void event(FileEventKind kind, const std::string& path) { on_file_event(routing, kind, path); }
};

std::optional<FileEvent> taken_entry(IndexManager& manager, const std::string& path) {
  auto taken = manager.pending.take_all();
  if (!taken) return std::nullopt;
  auto it = taken->changes.find(path);
  std::optional<FileEvent> out;
  if (it != taken->changes.end()) out = it->second;
  for (auto& [p, e] : taken->changes) e.dirty = false;
  manager.pending.record_events(taken->changes);
  return out;
}

TEST(FileEvents, PathsArePlacedComponentWise) {
  GitRepo repo;
  Workspace ws(repo.root());
  Routing r({ws.entry()});
  const std::string root = repo.root().string();
  struct Case {
    std::string path;
    std::optional<std::string> recorded;
    bool notified;
  };
  const Case cases[] = {
      {root + "/a.txt", "a.txt", true},
      {root + "//b/./c.txt", "b/c.txt", true},
      {root + "x/a.txt", std::nullopt, false},              // a sibling sharing the prefix text
      {root + "/../escape.txt", std::nullopt, false},       // leaves through ".."
      {root + "/d/../../escape.txt", std::nullopt, false},
      {root + "/.git/config", std::nullopt, true},           // git directory: not recorded
      {root + "/sub/.git/index", "sub/.git/index", true},   // a nested repository's file
      {root + "/.zevaza/ci.yml", ".zevaza/ci.yml", true},
      {"/somewhere/else.txt", std::nullopt, false},
      // A NUL byte would cut the path short on its way to the system.
      {root + std::string("/\0x", 3), std::nullopt, false},
      {root + std::string("/a\0.txt", 7), std::nullopt, false},
  };
  for (const auto& c : cases) {
    r.notified.clear();
    r.event(FileEventKind::Modified, c.path);
    auto taken = ws.manager->pending.take_all();
    if (c.recorded) {
      ASSERT_TRUE(taken) << c.path;
      ASSERT_EQ(taken->changes.size(), 1u) << c.path;
      EXPECT_EQ(taken->changes.begin()->first, *c.recorded);
      EXPECT_EQ(taken->changes.begin()->second, (FileEvent{FileEventKind::Modified, true}));
    } else {
      EXPECT_FALSE(taken) << c.path;
    }
    EXPECT_EQ(r.notified, c.notified ? std::vector<std::string>{root} : std::vector<std::string>{}) << c.path;
  }
  EXPECT_FALSE(ws.manager->pending.has_pending());
}

TEST(FileEvents, LastKindWinsAndDirtyCountsOnce) {
  GitRepo repo;
  Workspace ws(repo.root());
  Routing r({ws.entry()});
  const std::string path = repo.root().string() + "/f.txt";
  r.event(FileEventKind::Created, path);
  r.event(FileEventKind::Modified, path);
  r.event(FileEventKind::Deleted, path);
  EXPECT_EQ(taken_entry(*ws.manager, "f.txt"), (FileEvent{FileEventKind::Deleted, true}));
}

TEST(FileEvents, NestedWorkspacesGoToTheFirstListed) {
  GitRepo repo;
  std::filesystem::create_directories(repo.root() / "inner");
  repo.git("init -q inner");
  Workspace outer(repo.root());
  Workspace inner(repo.root() / "inner");
  Routing r({outer.entry(), inner.entry()});
  r.event(FileEventKind::Created, (repo.root() / "inner" / "x.txt").string());
  EXPECT_EQ(taken_entry(*outer.manager, "inner/x.txt"), (FileEvent{FileEventKind::Created, true}));
  EXPECT_FALSE(inner.manager->pending.has_pending());
}

TEST(FileEvents, DirtyAndPendingThresholds) {
  GitRepo repo;
  Workspace ws(repo.root());
  Routing r({ws.entry()});
  auto event = [&](int i) { r.event(FileEventKind::Created, repo.root().string() + "/f" + std::to_string(i)); };
  for (int i = 1; i <= 10; ++i) event(i);
  EXPECT_TRUE(ws.jobs->jobs.empty());
  event(11);  // the 11th dirty path spawns the processing job
  EXPECT_EQ(ws.jobs->jobs.size(), 1u);
  for (int i = 12; i <= 50; ++i) event(i);
  EXPECT_EQ(ws.jobs->jobs.size(), 40u);  // every event above the dirty limit spawns one
  EXPECT_TRUE(ws.signals.empty());
  event(51);  // the 51st pending path signals the refresh task instead
  event(52);
  EXPECT_EQ(ws.jobs->jobs.size(), 40u);
  EXPECT_EQ(ws.signals, (std::vector<std::uint64_t>{51, 52}));
}

TEST(FileEvents, GitIndexAndHeadEvents) {
  GitRepo repo;
  repo.write("a.txt", "alpha\n");
  repo.commit_all();
  Workspace ws(repo.root());
  Routing r({ws.entry()});
  const std::string root = repo.root().string();

  r.event(FileEventKind::Modified, root + "/.git/index");
  EXPECT_TRUE(ws.sink->has("marked index change as pending"));
  EXPECT_TRUE(ws.manager->pending.take_git_changes());

  // No move: the message, but nothing marked.
  r.event(FileEventKind::Modified, root + "/.git/logs/HEAD");
  EXPECT_TRUE(ws.sink->has("git head changed: master (" + repo.head().hex() + ")"));
  EXPECT_FALSE(ws.manager->pending.has_pending());

  repo.write("b.txt", "beta\n");
  const auto moved = repo.commit_all();
  r.event(FileEventKind::Modified, root + "/.git/logs/HEAD");
  EXPECT_TRUE(ws.sink->has("git head changed: master (" + moved.hex() + ")"));
  EXPECT_TRUE(ws.sink->has("marked HEAD change as pending"));
  EXPECT_TRUE(ws.manager->pending.take_git_changes());

  repo.git("checkout -q --detach HEAD~1");
  r.event(FileEventKind::Modified, root + "/.git/logs/HEAD");
  EXPECT_TRUE(ws.sink->has("git head changed: <detached HEAD> (" + repo.head().hex() + ")")) << ws.sink->dump();
  EXPECT_EQ(r.notified.size(), 4u);
}

TEST(FileEvents, RejectedPathsAreNotRecordedButNotified) {
  GitRepo repo;
  Workspace ws(repo.root(), ignore::FileFilter::HiddenFileFilter);
  Routing r({ws.entry()});
  r.event(FileEventKind::Created, repo.root().string() + "/src/.env");
  EXPECT_FALSE(ws.manager->pending.has_pending());
  EXPECT_EQ(r.notified.size(), 1u);
}

TEST(FileEvents, ProcessingJobDropsIgnoredPathsAndCleansTheRest) {
  GitRepo repo;
  repo.write(".gitignore", "*.log\n");
  repo.commit_all();
  Workspace ws(repo.root());
  Routing r({ws.entry()});
  for (int i = 0; i < 6; ++i) {
    r.event(FileEventKind::Created, repo.root().string() + "/f" + std::to_string(i) + ".log");
    r.event(FileEventKind::Created, repo.root().string() + "/f" + std::to_string(i) + ".txt");
  }
  ASSERT_FALSE(ws.jobs->jobs.empty());
  ws.jobs->jobs.front()();
  auto taken = ws.manager->pending.take_all();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->had_dirty);
  EXPECT_EQ(taken->changes.size(), 6u);
  for (const auto& [path, event] : taken->changes) EXPECT_TRUE(path.ends_with(".txt")) << path;
  // A second job finds nothing dirty and does nothing.
  ws.jobs->jobs.back()();
  EXPECT_FALSE(ws.manager->pending.has_pending());
}

}  // namespace
}  // namespace varno
