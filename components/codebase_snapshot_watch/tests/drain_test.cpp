#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "base/path.hpp"
#include "codebase_snapshot_watch/drain.hpp"
#include "test_support/capture.hpp"
#include "test_support/scratch.hpp"

namespace codebase_snapshot_watch {
namespace {

using namespace std::chrono_literals;

// The manager's side for the drain loop: codebases with roots, routing by
// root prefix, workers that record what they were sent, and marks.
class FakeManager final : public DrainTarget {
 public:
  struct Codebase {
    std::string uuid;
    std::string root;
    bool worker_alive = true;
  };

  class Table final : public CodebaseTableView {
   public:
    Table(const FakeManager* owner, std::vector<Codebase> codebases) : owner_(owner), codebases_(std::move(codebases)) {}
    std::vector<std::string> codebase_uuids() const override {
      std::vector<std::string> out;
      for (const auto& c : codebases_) out.push_back(c.uuid);
      return out;
    }
    std::vector<RoutedPaths> route(const std::vector<std::string>& paths, std::string_view base_dir) const override {
      if (owner_->fail_routing) throw std::runtime_error("routing broke");
      {
        std::lock_guard lock(owner_->mutex_);
        owner_->batches_.push_back(paths);
      }
      std::vector<RoutedPaths> out;
      for (const auto& c : codebases_) {
        RoutedPaths routed{c.uuid, {}};
        for (const auto& p : paths)
          if (!base::path::starts_with(p, base_dir))
            if (auto rel = base::path::strip_prefix(p, c.root)) routed.relative_paths.push_back(*rel);
        if (!routed.relative_paths.empty()) out.push_back(std::move(routed));
      }
      return out;
    }
    std::expected<void, std::string> record_changes(const std::string& uuid,
                                                    std::vector<std::string> relative_paths) const override {
      for (const auto& c : codebases_) {
        if (c.uuid != uuid) continue;
        if (!c.worker_alive) return std::unexpected(std::string("snapshotter worker channel closed"));
        std::lock_guard lock(owner_->mutex_);
        auto& got = owner_->received_[uuid];
        got.insert(got.end(), relative_paths.begin(), relative_paths.end());
        ++owner_->commands_[uuid];
      }
      return {};
    }

   private:
    const FakeManager* owner_;
    std::vector<Codebase> codebases_;
  };

  explicit FakeManager(std::vector<Codebase> codebases) : codebases_(std::move(codebases)) {}

  std::shared_ptr<const CodebaseTableView> load_table() const override {
    return std::make_shared<Table>(this, codebases_);
  }
  void mark(const std::string& uuid) const override {
    std::lock_guard lock(mutex_);
    ++marks_[uuid];
  }

  std::vector<std::vector<std::string>> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::map<std::string, std::vector<std::string>> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::map<std::string, int> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::map<std::string, int> marks() const {
    std::lock_guard lock(mutex_);
    return marks_;
  }

  std::atomic<bool> fail_routing = false;

 private:
  std::vector<Codebase> codebases_;
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<std::string>> batches_;
  mutable std::map<std::string, std::vector<std::string>> received_;
  mutable std::map<std::string, int> commands_;
  mutable std::map<std::string, int> marks_;
};

// Polls `done` until it holds (false after 10 seconds).
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A drain loop on a thread of the test, fed through `events`.
struct DrainRun {
  std::shared_ptr<FakeManager> manager;
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<test_support::LogCapture> log = std::make_shared<test_support::LogCapture>();
  std::optional<base::chan::Sender<FileWatcherEvent>> events;
  std::optional<base::chan::Receiver<FileWatcherEvent>> events_rx;
  std::optional<base::chan::Sender<DrainStop>> stop;
  std::optional<base::chan::Receiver<DrainStop>> stop_rx;
  std::thread thread;

  DrainRun(std::initializer_list<FakeManager::Codebase> codebases)
      : manager(std::make_shared<FakeManager>(std::vector<FakeManager::Codebase>(codebases))) {
    auto [tx, rx] = base::chan::bounded<FileWatcherEvent>(kEventQueueCapacity);
    events.emplace(std::move(tx));
    events_rx.emplace(std::move(rx));
    auto [stx, srx] = base::chan::bounded<DrainStop>(1);
    stop.emplace(std::move(stx));
    stop_rx.emplace(std::move(srx));
  }
  void start() {
    thread = std::thread([this, settings = DrainSettings{log, "/store", paused, manager}] {
      drain_file_watcher_events(settings, *events_rx, *stop_rx);
    });
  }
  void send(std::vector<std::string> paths) { ASSERT_TRUE(events->send(std::move(paths))); }
  ~DrainRun() {
    stop.reset();
    events.reset();
    if (thread.joinable()) thread.join();
  }
};

TEST(DrainLoop, TakesAtMost1024MessagesPerPassAndCollapsesPaths) {
  DrainRun run({{"A", "/w"}});
  for (int i = 0; i < 2000; ++i) run.send({"/w/f" + std::to_string(i)});
  run.start();
  ASSERT_TRUE(eventually([&] { return run.manager->received()["A"].size() == 2000; }));
  auto batches = run.manager->batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 1024u);
  EXPECT_EQ(batches[1].size(), 976u);
  EXPECT_EQ(run.manager->commands()["A"], 2);
  EXPECT_EQ(run.manager->received()["A"].size(), 2000u);

  // The same path from three notifications (spelled two ways) arrives once.
  run.stop.reset();
  run.thread.join();
  DrainRun again({{"A", "/w"}});
  again.send({"/w/a", "/w/b"});
  again.send({"/w//a"});
  again.send({"/w/a"});
  again.start();
  ASSERT_TRUE(eventually([&] { return again.manager->commands()["A"] == 1; }));
  std::vector<std::string> expected{"a", "b"};
  EXPECT_EQ(again.manager->received()["A"], expected);
  EXPECT_EQ(again.manager->commands()["A"], 1);
}

TEST(DrainLoop, SharedRootsDeadWorkersAndTheStore) {
  DrainRun run({{"A", "/w"}, {"B", "/w"}, {"C", "/w/sub"}, {"Dead", "/w", false}, {"Idle", "/elsewhere"}});
  run.start();
  run.send({"/w/sub/x", "/store/codebases/A/objects", "/outside"});
  ASSERT_TRUE(eventually([&] { return run.log->count("File watcher: failed to record changes") == 1; }));
  auto received = run.manager->received();
  EXPECT_EQ(received["A"], std::vector<std::string>{"sub/x"});
  EXPECT_EQ(received["B"], std::vector<std::string>{"sub/x"});
  EXPECT_EQ(received["C"], std::vector<std::string>{"x"});
  EXPECT_EQ(received.count("Dead"), 0u);
  EXPECT_EQ(run.manager->marks(), (std::map<std::string, int>{{"Dead", 1}}));
  auto warnings = run.log->with_message("File watcher: failed to record changes");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields["codebase_uuid"], "Dead");
  EXPECT_EQ(warnings[0].fields["error"], "snapshotter worker channel closed");
  EXPECT_EQ(warnings[0].target, "codebase_snapshot::manager");
}

TEST(DrainLoop, PauseMarksEveryCodebaseAndDropsTheBatch) {
  DrainRun run({{"A", "/w"}, {"B", "/v"}});
  run.paused->store(true);
  run.start();
  run.send({"/w/a"});
  ASSERT_TRUE(eventually([&] { return run.manager->marks().size() == 2; }));
  EXPECT_TRUE(run.manager->received().empty());
  EXPECT_EQ(run.manager->marks(), (std::map<std::string, int>{{"A", 1}, {"B", 1}}));
  run.paused->store(false);
  run.send({"/w/b"});
  ASSERT_TRUE(eventually([&] { return !run.manager->received().empty(); }));
  EXPECT_EQ(run.manager->received()["A"], std::vector<std::string>{"b"});
  EXPECT_EQ(run.manager->marks(), (std::map<std::string, int>{{"A", 1}, {"B", 1}}));
}

constexpr const char* kPanicked = "File watcher drain: event processing panicked, continuing loop: Any { .. }";

TEST(DrainLoop, AFailingPassIsCountedMarkedAndTheLoopGoesOn) {
  auto metrics = test_support::MetricCapture::install();
  ASSERT_TRUE(metrics);
  DrainRun run({{"A", "/w"}, {"B", "/v"}});
  run.manager->fail_routing = true;
  run.start();
  run.send({"/w/a"});
  ASSERT_TRUE(eventually([&] { return run.log->count(kPanicked) == 1; }));
  EXPECT_EQ(metrics->total("codebase_snapshot.client.file_watcher.drain_panic"), 1);
  EXPECT_EQ(run.manager->marks(), (std::map<std::string, int>{{"A", 1}, {"B", 1}}));
  auto errors = run.log->with_message(kPanicked);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, base::log::Level::Error);
  run.manager->fail_routing = false;
  run.send({"/w/b"});
  ASSERT_TRUE(eventually([&] { return !run.manager->received().empty(); }));
  EXPECT_EQ(run.manager->received()["A"], std::vector<std::string>{"b"});
}

TEST(DrainLoop, EndsOnStopOrWhenTheWatcherGoes) {
  {
    // A stop with messages queued: at most the pass under way is served.
    DrainRun run({{"A", "/w"}});
    for (int i = 0; i < 3000; ++i) run.send({"/w/f" + std::to_string(i)});
    ASSERT_TRUE(run.stop->try_send(true));
    run.start();
    run.thread.join();
    EXPECT_LE(run.manager->received()["A"].size(), kDrainBatchMessages);
    EXPECT_EQ(run.log->count("File watcher drain thread exiting"), 1u);
    EXPECT_TRUE(run.manager->marks().empty());
  }
  {
    // The watcher dropped: every codebase is marked, then the thread ends.
    DrainRun run({{"A", "/w"}, {"B", "/v"}});
    run.start();
    run.events.reset();
    run.thread.join();
    EXPECT_EQ(run.manager->marks(), (std::map<std::string, int>{{"A", 1}, {"B", 1}}));
    auto exit = run.log->with_message("File watcher drain thread exiting");
    ASSERT_EQ(exit.size(), 1u);
    EXPECT_EQ(exit[0].level, base::log::Level::Trace);
  }
  {
    // No codebases: routed to nothing, nothing marked; the handle's
    // destruction ends the thread.
    auto manager = std::make_shared<FakeManager>(std::vector<FakeManager::Codebase>{});
    auto log = std::make_shared<test_support::LogCapture>();
    auto [tx, rx] = base::chan::bounded<FileWatcherEvent>(kEventQueueCapacity);
    auto started = DrainThread::start({log, "/store", std::make_shared<std::atomic<bool>>(false), manager}, rx);
    ASSERT_TRUE(started);
    ASSERT_TRUE(tx.send({"/w/a"}));
    ASSERT_TRUE(eventually([&] { return !manager->batches().empty(); }));
    EXPECT_TRUE(manager->marks().empty());
    { auto gone = std::move(*started); }
    EXPECT_TRUE(log->wait_for("File watcher drain thread exiting", 5s));
  }
}

TEST(DrainLoop, FromTheWatcherToTheCodebases) {
  test_support::ScratchDir root;
  auto manager = std::make_shared<FakeManager>(std::vector<FakeManager::Codebase>{{"A", root.path().string()}});
  auto [tx, rx] = base::chan::bounded<FileWatcherEvent>(kEventQueueCapacity);
  auto watcher = FileWatcher::create(std::move(tx));
  ASSERT_TRUE(watcher);
  auto drain = DrainThread::start({nullptr, (root / ".store").string(), std::make_shared<std::atomic<bool>>(false), manager},
                                  std::move(rx));
  ASSERT_TRUE(drain);
  ASSERT_TRUE(watcher->watcher->watch(root.path().string()));
  test_support::write_file(root / "src/new.c", "int x;\n");
  test_support::write_file(root / ".store/codebases/A/pack", "ignored");
  ASSERT_TRUE(eventually([&] {
    auto got = manager->received()["A"];
    return std::find(got.begin(), got.end(), "src/new.c") != got.end();
  }));
  auto received = manager->received();
  for (const auto& path : received["A"]) EXPECT_FALSE(path.starts_with(".store")) << path;
  EXPECT_TRUE(manager->marks().empty());
}

}  // namespace
}  // namespace codebase_snapshot_watch
