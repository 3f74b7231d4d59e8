#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "base/thread.hpp"
#include "codebase_snapshot_budget/budget_state.hpp"
#include "codebase_snapshot_manager/commit_metadata.hpp"
#include "manager_fixture.hpp"
#include "snapvault/metadata/snapshot_metadata.hpp"

namespace codebase_snapshot_manager::test {
namespace {

using codebase_snapshot_budget::StorageBudgetStatus;

const std::string kNullId(40, '0');

// ---- Construction ----

class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(ManagerFixture, LegacySnapshotsDirectoryIsRemovedALinkAsALink) {
  const fs::path home = dir_.path() / "home";
  const fs::path legacy = home / ".dorvil" / "snapshots";
  ScopedHome scoped(home);

  test_support::write_file(legacy / "codebases" / "x" / "f", "old");
  make(options());
  EXPECT_FALSE(fs::exists(legacy));

  const fs::path target = dir_.path() / "elsewhere";
  test_support::write_file(target / "keep", "mine");
  fs::create_symlink(target, legacy);
  make(options());
  EXPECT_FALSE(fs::exists(fs::symlink_status(legacy)));
  EXPECT_EQ(test_support::read_file(target / "keep"), "mine");

  test_support::write_file(legacy, "a file, not ours to judge");
  make(options());
  EXPECT_TRUE(fs::is_regular_file(legacy));
}

TEST_F(ManagerFixture, StoreIsWipedOrPausedAtItsExactThresholds) {
  // 100 GiB disk, 50 GiB free: clean-up budget 10 GiB, operational 5 GiB.
  struct Case {
    std::uint64_t usage;
    bool wiped;
    StorageBudgetStatus status;
  };
  const Case cases[] = {
      {5 * kGiB, false, StorageBudgetStatus::Within},
      {5 * kGiB + 1, false, StorageBudgetStatus::Exceeded},
      {10 * kGiB, false, StorageBudgetStatus::Exceeded},
      {10 * kGiB + 1, true, StorageBudgetStatus::Exceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    for (const char* sub : {"codebases", "roots", "stores"}) test_support::write_file(base_ / sub / "f", "x");
    test_support::write_file(base_ / "keep", "x");
    auto o = options();
    o.storage_probe = std::make_shared<FakeProbe>(c.usage);
    auto& m = make(std::move(o));
    EXPECT_EQ(fs::exists(base_ / "codebases"), !c.wiped);
    EXPECT_EQ(fs::exists(base_ / "roots"), !c.wiped);
    EXPECT_EQ(fs::exists(base_ / "stores"), !c.wiped);
    EXPECT_TRUE(fs::exists(base_ / "keep"));
    EXPECT_EQ(m.budget()->status(), c.status);
    EXPECT_EQ(m.budget()->paused(), c.status == StorageBudgetStatus::Exceeded);
  }
}

TEST_F(ManagerFixture, WithoutTheSwitchThereIsNoWatcher) {
  auto& m = make(options(false));
  EXPECT_FALSE(m.file_watcher_enabled());
  EXPECT_FALSE(m.has_file_watcher());
  auto& w = make(options(true));
  EXPECT_TRUE(w.file_watcher_enabled());
  EXPECT_TRUE(w.has_file_watcher());
  EXPECT_TRUE(w.codebase_uuids().empty());
}

// Threads of this process whose name starts with `prefix`.
int threads_named(std::string_view prefix) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (test_support::read_file(task.path() / "comm").starts_with(prefix)) ++count;
  return count;
}

TEST_F(ManagerFixture, TheMonitorAndDrainThreadsEndWithTheManager) {
  const int monitors = threads_named("storage-budget");
  const int drains = threads_named("file-watcher-dr");
  make(options(true));
  // Each thread names itself once it runs.
  EXPECT_TRUE(eventually([&] { return threads_named("storage-budget") == monitors + 1; }));
  EXPECT_TRUE(eventually([&] { return threads_named("file-watcher-dr") == drains + 1; }));
  manager_.reset();
  EXPECT_TRUE(eventually([&] { return threads_named("storage-budget") == monitors; }));
  EXPECT_TRUE(eventually([&] { return threads_named("file-watcher-dr") == drains; }));
}

// ---- Registration and removal ----

TEST_F(ManagerFixture, RegistrationPublishesTheWorkerOnceAndStartsNothingForADuplicate) {
  auto& m = make(options());
  ASSERT_TRUE(add("cb", work_).has_value());
  EXPECT_EQ(m.codebase_uuids(), std::vector<std::string>{"cb"});
  EXPECT_EQ(m.codebases()->at("cb").root, work_.native());
  EXPECT_EQ(snapshot_log("cb").size(), 1u);  // the start-up snapshot

  int threads = 0;
  auto o = options();
  o.start_thread = [&threads](std::string name, std::function<void()> body) {
    ++threads;
    return base::spawn_thread(std::move(name), std::move(body));
  };
  manager_.reset();
  commands_->wait_for_workers();
  auto& again = make(std::move(o));
  ASSERT_TRUE(add("cb", work_).has_value());
  ASSERT_TRUE(add("cb", work_).has_value());
  EXPECT_EQ(threads, 1);
  EXPECT_EQ(again.codebase_uuids().size(), 1u);
  EXPECT_EQ(snapshot_log("cb").size(), 2u);  // one more start-up snapshot, not two
}

TEST_F(ManagerFixture, RefusedAndFailedStartUpsPublishNothing) {
  int threads = 0;
  auto o = options(true);
  o.start_thread = [&threads](std::string name, std::function<void()> body) {
    ++threads;
    return base::spawn_thread(std::move(name), std::move(body));
  };
  auto& m = make(std::move(o));

  struct Refused {
    std::string uuid;
    std::string message;
  };
  for (const auto& r : std::vector<Refused>{{"", "codebase_uuid must be set in SnapshotterConfig"},
                                           {"..", "codebase_uuid must be a single path component: .."},
                                           {"../x", "codebase_uuid must be a single path component: ../x"}}) {
    auto refused = add(r.uuid, work_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), r.message);
  }
  EXPECT_EQ(threads, 0);

  // The worker's own start-up fails: its error, nothing published or watched.
  auto failed = add("cb", dir_.path() / "missing");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().get<ManagerError::Engine>(), nullptr);
  EXPECT_EQ(threads, 1);
  EXPECT_TRUE(m.codebase_uuids().empty());
  EXPECT_TRUE(m.watched_roots().empty());
  EXPECT_FALSE(fs::exists(base_ / "codebases" / ".."));
}

TEST_F(ManagerFixture, PanickingAndUnstartableWorkersPublishNothing) {
  auto o = options();
  o.run_worker = [](snapvault::SnapshotterWorkerStart) { throw std::logic_error("broken invariant"); };
  auto& m = make(std::move(o));
  auto panicked = add("cb", work_);
  ASSERT_FALSE(panicked.has_value());
  EXPECT_EQ(panicked.error().message(), "worker thread panicked: Worker thread panicked during startup");
  EXPECT_TRUE(m.codebase_uuids().empty());

  auto unstartable = options();
  unstartable.start_thread = [](std::string, std::function<void()>) -> std::expected<std::thread, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
  };
  auto& n = make(std::move(unstartable));
  auto spawn_failed = add("cb", work_);
  ASSERT_FALSE(spawn_failed.has_value());
  EXPECT_EQ(spawn_failed.error().message(), "failed to spawn snapshot worker thread");
  EXPECT_TRUE(n.codebase_uuids().empty());
  // The failed attempts left nothing that would hold a later registration back.
  n.remove_codebase("cb");
}

TEST_F(ManagerFixture, KindsReachTheWorkerConfiguration) {
  std::map<std::string, snapvault::SnapshotterConfig> configs;
  std::mutex mutex;
  auto o = options();
  auto real = o.run_worker;
  o.run_worker = [&, real](snapvault::SnapshotterWorkerStart start) {
    {
      std::lock_guard lock(mutex);
      configs[start.config.codebase_uuid] = start.config;
    }
    real(std::move(start));
  };
  auto& m = make(std::move(o));
  ASSERT_TRUE(add("k10", work_, 10).has_value());
  ASSERT_TRUE(add("k11", work_, 11).has_value());
  ASSERT_TRUE(add("k1", work_, 1).has_value());
  std::lock_guard lock(mutex);
  EXPECT_EQ(configs["k10"].ignore.extra_patterns.size(), 4u);
  EXPECT_TRUE(configs["k10"].ignore.use_git_ignores);
  EXPECT_EQ(configs["k11"].ignore.extra_patterns.size(), 115u);
  EXPECT_FALSE(configs["k11"].ignore.use_git_ignores);
  EXPECT_TRUE(configs["k1"].ignore.extra_patterns.empty());
  EXPECT_TRUE(configs["k1"].ignore.use_git_ignores);
  // The manager's pause flag itself, not a copy.
  EXPECT_EQ(configs["k1"].storage_pause.get(), m.budget()->paused_flag().get());
  EXPECT_EQ(configs["k1"].change_buffer_capacity, 50000u);
  EXPECT_EQ(configs["k1"].ref_prefix, "refs/dorvil/snapshots/");
}

TEST_F(ManagerFixture, ASharedRootStaysWatchedUntilItsLastCodebaseGoes) {
  auto& m = make(options(true));
  ASSERT_TRUE(add("one", work_).has_value());
  ASSERT_TRUE(add("two", work_).has_value());
  EXPECT_EQ(m.watched_roots(), std::vector<std::string>{work_.native()});
  // A codebase registered while the watcher runs scans fully first.
  EXPECT_EQ(m.pending_marks().generation("one"), 1u);

  m.remove_codebase("one");
  EXPECT_EQ(m.pending_marks().generation("one"), std::nullopt);
  EXPECT_EQ(m.watched_roots(), std::vector<std::string>{work_.native()});
  m.remove_codebase("one");  // twice: nothing
  m.remove_codebase("two");
  EXPECT_TRUE(m.watched_roots().empty());
  EXPECT_TRUE(m.codebase_uuids().empty());
}

TEST_F(ManagerFixture, CloseEmptiesEverythingAtOnceButTheMonitor) {
  auto& log = process_log();
  const int monitors = threads_named("storage-budget");
  const int drains = threads_named("file-watcher-dr");
  auto& m = make(options(true));
  EXPECT_TRUE(eventually([&] { return threads_named("file-watcher-dr") == drains + 1; }));
  ASSERT_TRUE(add("one", work_).has_value());
  ASSERT_TRUE(add("two", work_).has_value());
  int calls = 0;
  m.budget()->set_status_callback([&calls] { ++calls; });

  for (int round = 0; round < 2; ++round) {  // twice: harmless
    m.close();
    EXPECT_TRUE(m.codebase_uuids().empty());
    EXPECT_TRUE(m.watched_roots().empty());
    EXPECT_EQ(m.pending_marks().generation("one"), std::nullopt);
  }
  EXPECT_TRUE(eventually([&] { return threads_named("file-watcher-dr") == drains; }));
  EXPECT_EQ(threads_named("storage-budget"), monitors + 1);
  m.budget()->set_status(StorageBudgetStatus::Exceeded);
  m.budget()->set_status(StorageBudgetStatus::Within);
  EXPECT_EQ(calls, 0);
  for (const auto& e : log.events()) EXPECT_NE(e.message, "File watcher: failed to unwatch codebase root");

  // Still usable.
  ASSERT_TRUE(add("one", work_).has_value());
  EXPECT_EQ(m.codebase_uuids(), std::vector<std::string>{"one"});
}

TEST_F(ManagerFixture, ARelativePathIsWatchedFromTheCurrentDirectory) {
  const auto cwd = fs::current_path();
  fs::current_path(dir_.path());
  auto& m = make(options(true));
  auto added = add("cb", "work");
  fs::current_path(cwd);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(m.watched_roots(), std::vector<std::string>{(dir_.path() / "work").native()});
}

TEST_F(ManagerFixture, AnUnwatchableRootMakesEverySnapshotScanFully) {
  auto& log = process_log();
  auto& m = make(options(true));
  ASSERT_TRUE(add("cb", work_).has_value());
  // The worker finds the worktree above a file; the watcher cannot watch a file as a root.
  ASSERT_TRUE(add("other", work_ / "a.txt").has_value());
  EXPECT_TRUE(m.watched_roots().empty());
  int warned = 0;
  for (const auto& e : log.events())
    if (e.message == "File watcher could not watch a codebase root; using full scans") ++warned;
  EXPECT_EQ(warned, 1);
  m.pending_marks().clear_if_unchanged("cb", *m.pending_marks().generation("cb"));
  m.reconcile_pending_marks();
  EXPECT_TRUE(m.pending_marks().generation("cb").has_value());
  EXPECT_TRUE(m.pending_marks().generation("other").has_value());
}

// ---- Routing and marks ----

TEST_F(ManagerFixture, ChangesAreQueuedOncePerCodebaseAndDroppedWhilePaused) {
  auto& m = make(options(true));
  ASSERT_TRUE(add("cb", work_).has_value());
  const int before = commands_->now();
  ASSERT_TRUE(m.record_changes({(work_ / "a.txt").native(), (work_ / "b.txt").native(), "/elsewhere"}).has_value());
  commands_->wait_for(before + 1);
  EXPECT_EQ(commands_->now(), before + 1);

  m.pending_marks().remove("cb");
  m.budget()->set_status(StorageBudgetStatus::Exceeded);
  ASSERT_TRUE(m.record_changes({(work_ / "a.txt").native()}).has_value());
  EXPECT_EQ(m.pending_marks().generation("cb"), 1u);
  EXPECT_EQ(commands_->now(), before + 1);
}

TEST_F(ManagerFixture, ChangesUnderEitherSpellingOfALinkedRegistrationReachTheCodebase) {
  const fs::path plain = dir_.path() / "plain";
  test_support::write_file(plain / "a.txt", "one\n");
  auto& m = make(options(false));
  struct Case {
    std::string uuid;
    fs::path real;
  };
  for (const Case& c : {Case{"git", work_}, Case{"plain", plain}}) {
    SCOPED_TRACE(c.uuid);
    const fs::path link = dir_.path() / ("link-" + c.uuid);
    fs::create_directory_symlink(c.real, link);
    ASSERT_TRUE(add(c.uuid, link).has_value());
    for (const fs::path& spelling : {link, c.real}) {
      // Only what the change buffer holds goes into an incremental snapshot.
      const std::string name = "by-" + spelling.filename().string() + ".txt";
      test_support::write_file(c.real / name, "new\n");
      ASSERT_TRUE(m.record_changes({(spelling / name).native()}).has_value());
      auto ids = snapshot(c.uuid);
      ASSERT_TRUE(ids.has_value());
      EXPECT_NE(shadow_git(c.uuid, "ls-tree --name-only " + ids->commit_id.hex()).find(name), std::string::npos)
          << spelling;
    }
  }
}

TEST_F(ManagerFixture, WithoutTheWatcherSwitchReconcilingMarksNothing) {
  auto& m = make(options(false));
  ASSERT_TRUE(add("cb", work_).has_value());
  EXPECT_EQ(m.pending_marks().generation("cb"), std::nullopt);
  m.reconcile_pending_marks();
  EXPECT_EQ(m.pending_marks().generation("cb"), std::nullopt);
}

TEST_F(ManagerFixture, WatchedChangesReachTheWorkerOrMarksWhilePaused) {
  auto& m = make(options(true));
  ASSERT_TRUE(add("cb", work_).has_value());
  auto first = snapshot("cb");  // full scan: the codebase is new
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(m.pending_marks().generation("cb"), std::nullopt);

  const int before = commands_->now();
  test_support::write_file(work_ / "new.txt", "seen by the watcher\n");
  commands_->wait_for(before + 1);
  auto second = snapshot("cb");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(shadow_git("cb", "ls-tree --name-only " + second->commit_id.hex()).find("new.txt"), std::string::npos);

  m.budget()->set_status(StorageBudgetStatus::Exceeded);
  test_support::write_file(work_ / "later.txt", "dropped, but marked\n");
  EXPECT_TRUE(eventually([&] { return m.pending_marks().generation("cb").has_value(); }));
}

// ---- Snapshots ----

TEST_F(ManagerFixture, PausedSnapshotsAnswerNullIdsAndSendNothing) {
  auto& m = make(options(true));
  ASSERT_TRUE(add("cb", work_).has_value());
  m.budget()->set_status(StorageBudgetStatus::Exceeded);
  const int before = commands_->now();
  for (int i = 0; i < 2; ++i) {
    auto ids = snapshot("cb");
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->commit_id.hex(), kNullId);
    EXPECT_EQ(ids->tree_id.hex(), kNullId);
  }
  EXPECT_EQ(commands_->now(), before);
  EXPECT_EQ(snapshot_log("cb").size(), 1u);
  EXPECT_TRUE(m.pending_marks().generation("cb").has_value());

  m.budget()->set_status(StorageBudgetStatus::Within);
  auto resumed = snapshot("cb");
  ASSERT_TRUE(resumed.has_value());
  EXPECT_NE(resumed->commit_id.hex(), kNullId);
}

TEST_F(ManagerFixture, AMarkGivesAFullScanAndIsClearedAfterIt) {
  auto& m = make(options(false));
  ASSERT_TRUE(add("cb", work_).has_value());
  const auto startup_tree = shadow_git("cb", "rev-parse " + snapshot_head("cb") + "^{tree}");

  // Changed behind the change buffer's back: an incremental snapshot misses it.
  test_support::write_file(work_ / "a.txt", "two, and longer\n");
  auto missed = snapshot("cb");
  ASSERT_TRUE(missed.has_value());
  EXPECT_EQ(missed->tree_id.hex() + "\n", startup_tree);

  m.pending_marks().mark("cb");
  auto scanned = snapshot("cb");
  ASSERT_TRUE(scanned.has_value());
  EXPECT_NE(scanned->tree_id, missed->tree_id);
  EXPECT_EQ(m.pending_marks().generation("cb"), std::nullopt);
}

TEST_F(ManagerFixture, AFailedSnapshotKeepsTheMarkAndGivesTheEngineError) {
  auto& m = make(options(false));
  ASSERT_TRUE(add("cb", work_).has_value());
  m.pending_marks().mark("cb");
  // A change the full scan finds, so the snapshot has an index to write
  // (an unchanged tree writes none once its entries are no longer racy).
  test_support::write_file(work_ / "a.txt", "changed\n");
  // Another writer's lock on the codebase's index file fails the commit.
  const auto lock = base_ / "codebases" / "cb" / "secondary-index.lock";
  test_support::write_file(lock, "");
  auto failed = snapshot("cb");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().get<ManagerError::Engine>(), nullptr);
  EXPECT_TRUE(failed.error().message().starts_with("failed to write index at ")) << failed.error().message();
  EXPECT_EQ(m.pending_marks().generation("cb"), 1u);

  fs::remove(lock);
  ASSERT_TRUE(snapshot("cb").has_value());
  EXPECT_EQ(m.pending_marks().generation("cb"), std::nullopt);
}

TEST_F(ManagerFixture, AMarkRaisedDuringAFullScanSurvivesIt) {
  auto& m = make(options(false));
  ASSERT_TRUE(add("cb", work_).has_value());
  m.pending_marks().mark("cb");

  // Hold the worker so that the snapshot waits behind this request.
  std::promise<void> release;
  auto held = release.get_future().share();
  std::promise<void> holding;
  auto entry = m.codebases()->at("cb");
  auto blocker = rt_->spawn([entry, held, &holding] {
    return entry.snapshotter.request<int>([held, &holding](snapvault::Snapshotter&) {
      holding.set_value();
      held.wait();
      return 0;
    });
  });
  holding.get_future().wait();
  const int queued = commands_->now();
  auto request = rt_->spawn([m = manager_] { return m->snapshot("cb", ""); });
  commands_->wait_for(queued + 1);  // sent, so its mark generation was read
  m.pending_marks().mark("cb");
  release.set_value();

  ASSERT_TRUE(blocker.wait().has_value());
  auto done = request.wait();
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ(m.pending_marks().generation("cb"), 2u);
}

TEST_F(ManagerFixture, ConcurrentRequestsCommitInSendOrder) {
  make(options(false));
  ASSERT_TRUE(add("cb", work_).has_value());
  auto first = rt_->spawn([m = manager_] { return m->snapshot("cb", ""); });
  commands_->wait_for(1);
  auto second = rt_->spawn([m = manager_] { return m->snapshot("cb", ""); });
  auto a = first.wait();
  auto b = second.wait();
  ASSERT_TRUE(a.has_value() && a->has_value());
  ASSERT_TRUE(b.has_value() && b->has_value());
  const auto log = snapshot_log("cb");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], (*b)->commit_id.hex());
  EXPECT_EQ(log[1], (*a)->commit_id.hex());
}

TEST_F(ManagerFixture, UnknownCodebasesAndTheReasonOfTheMessage) {
  make(options(false));
  auto missing = snapshot("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Codebase not found: nope");

  ASSERT_TRUE(add("cb", work_).has_value());
  const std::string asked = snapvault::metadata::render_metadata_message(
      {snapvault::metadata::SnapshotReason::Kind::AgentRequestStart, "req-7"}, std::string(40, 'a'),
      std::chrono::seconds(1));
  auto ids = snapshot("cb", asked);
  ASSERT_TRUE(ids.has_value());
  const auto message = shadow_git("cb", "log -1 --format=%B " + ids->commit_id.hex());
  auto reason_of = [](std::string text) {
    while (text.ends_with('\n')) text.pop_back();
    auto parsed = snapvault::metadata::parse_snapshot_metadata(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? std::get<snapvault::metadata::SnapshotMetadataV1>(*parsed).reason
                  : snapvault::metadata::SnapshotReason{};
  };
  const auto reason = reason_of(message);
  EXPECT_EQ(reason.kind, snapvault::metadata::SnapshotReason::Kind::AgentRequestStart);
  EXPECT_EQ(reason.request_id, "req-7");
  EXPECT_EQ(message.find(std::string(40, 'a')), std::string::npos);  // the caller's text is not the message

  auto plain = snapshot("cb", "just words");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(reason_of(shadow_git("cb", "log -1 --format=%B " + plain->commit_id.hex())).kind,
            snapvault::metadata::SnapshotReason::Kind::Manual);
}

TEST_F(ManagerFixture, CommitMetadataIsReadBackOnlyFromSnapshotCommits) {
  auto& m = make(options(false));
  ASSERT_TRUE(add("cb", work_).has_value());
  auto ids = snapshot("cb", "");
  ASSERT_TRUE(ids.has_value());
  auto entry = m.codebases()->at("cb");
  using Read = std::pair<std::optional<snapvault::metadata::SnapshotMetadata>,
                         std::optional<snapvault::metadata::SnapshotMetadata>>;
  auto read = run([entry, ids = *ids] {
    return entry.snapshotter.request<Read>([ids](snapvault::Snapshotter& s) {
      return Read{read_commit_metadata(s.repo(), ids.commit_id), read_commit_metadata(s.repo(), ids.tree_id)};
    });
  });
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->first.has_value());
  const auto& v1 = std::get<snapvault::metadata::SnapshotMetadataV1>(*read->first);
  EXPECT_EQ(v1.reason.kind, snapvault::metadata::SnapshotReason::Kind::Manual);
  EXPECT_TRUE(v1.ignore_blob_id.has_value());
  EXPECT_FALSE(read->second.has_value());  // a tree
}

}  // namespace
}  // namespace codebase_snapshot_manager::test
