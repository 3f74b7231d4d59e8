// A manager over a scratch store and a small git worktree, its tasks run on
// a runtime of their own, with storage figures and worker bodies injected.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "codebase_snapshot_manager/manager.hpp"
#include "test_support/capture.hpp"
#include "test_support/scratch.hpp"

namespace codebase_snapshot_manager::test {

namespace fs = std::filesystem;
using test_support::sh;
using test_support::shell_quote;

inline constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Fixed figures: a 100 GiB disk with 50 GiB free, and the given store size.
class FakeProbe final : public codebase_snapshot_budget::StorageProbe {
 public:
  explicit FakeProbe(std::uint64_t usage, std::uint64_t disk = 100 * kGiB, std::uint64_t available = 50 * kGiB)
      : usage_(usage), disk_(disk), available_(available) {}
  using Figure = std::expected<std::uint64_t, codebase_snapshot_budget::BudgetError>;
  std::expected<bool, codebase_snapshot_budget::BudgetError> exists(const fs::path&) const override { return true; }
  Figure disk_bytes(const fs::path&) const override { return disk_; }
  Figure available_bytes(const fs::path&) const override { return available_; }
  Figure usage_bytes(const fs::path&) const override { return usage_; }

 private:
  std::uint64_t usage_, disk_, available_;
};

// The process-wide log, captured: registration logs on the runtime's threads.
inline test_support::LogCapture& process_log() {
  static const auto capture = [] {
    auto c = std::make_shared<test_support::LogCapture>();
    EXPECT_TRUE(base::log::set_global_default(c).has_value());
    return c;
  }();
  return *capture;
}

// Waits (up to thirty seconds) until `done` holds.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 30000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// Counts the commands sent to a worker, forwarding them to the real one.
struct CommandCount {
  std::mutex mutex;
  std::condition_variable changed;
  int sent = 0;
  int workers_running = 0;

  void wait_for(int n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return sent >= n; })) << sent;
  }
  int now() {
    std::lock_guard lock(mutex);
    return sent;
  }
  void worker_started() {
    std::lock_guard lock(mutex);
    ++workers_running;
  }
  void worker_ended() {
    {
      std::lock_guard lock(mutex);
      --workers_running;
    }
    changed.notify_all();
  }
  // The workers flush into the scratch store as they end: let them.
  void wait_for_workers() {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return workers_running == 0; }));
  }
};

// The snapshotter worker without background lanes (deterministic tests).
inline void run_quiet_worker(snapvault::SnapshotterWorkerStart start) {
  start.config.scan_interval.reset();
  start.config.shadow_repack.reset();
  start.config.blob_repack.reset();
  snapvault::run_snapshotter_worker(std::move(start));
}

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.path() / "work";
    base_ = dir_.path() / "snapshots";
    sh("git init -q -b main " + shell_quote(work_.native()));
    test_support::write_file(work_ / "a.txt", "one\n");
    base::rt::Runtime::Options options;
    options.worker_threads = 2;
    options.max_blocking_threads = 2;
    rt_ = base::rt::Runtime::build(options).value();
  }
  void TearDown() override {
    manager_.reset();
    commands_->wait_for_workers();
    rt_.reset();
  }

  ManagerOptions options(bool watcher = false) {
    ManagerOptions o;
    o.base_dir = base_;
    o.enable_file_watcher = watcher;
    o.storage_probe = std::make_shared<FakeProbe>(0);
    o.run_worker = [count = commands_](snapvault::SnapshotterWorkerStart start) {
      count->worker_started();
      // Forwards every command to the worker, counting it on the way.
      auto channel = base::chan::unbounded<snapvault::SnapshotterCommand>();
      auto upstream = std::move(start.commands);
      start.commands = std::move(channel.second);
      std::thread forward([upstream = std::move(upstream), to_worker = std::move(channel.first), count]() mutable {
        while (auto command = upstream.recv()) {
          {
            std::lock_guard lock(count->mutex);
            ++count->sent;
          }
          count->changed.notify_all();
          if (!to_worker.send(std::move(*command))) break;
        }
      });
      run_quiet_worker(std::move(start));
      forward.join();
      count->worker_ended();
    };
    return o;
  }

  CodebaseSnapshotManager& make(ManagerOptions o) {
    manager_ = CodebaseSnapshotManager::create(std::move(o));
    return *manager_;
  }

  template <typename F>
  auto run(F make_task) {
    auto done = rt_->spawn(std::move(make_task)).wait();
    EXPECT_TRUE(done.has_value());
    return std::move(*done);
  }

  std::expected<void, ManagerError> add(const std::string& uuid, const fs::path& path, std::uint32_t kind = 0) {
    return run([m = manager_, spec = CodebaseSpec{uuid, path.native(), kind}] { return m->add_codebase(spec); });
  }
  std::expected<SnapshotIds, ManagerError> snapshot(const std::string& uuid, std::string message = "") {
    return run([m = manager_, uuid, message] { return m->snapshot(uuid, message); });
  }
  // The codebase's snapshot head, read on its worker ("" when none).
  std::string snapshot_head(const std::string& uuid) {
    auto entry = manager_->codebases()->at(uuid);
    auto head = run([entry] {
      return entry.snapshotter.request<std::string>([](snapvault::Snapshotter& s) {
        auto id = s.repo().read_ref_id("refs/dorvil/snapshots/head");
        return id && *id ? (*id)->hex() : std::string();
      });
    });
    EXPECT_TRUE(head.has_value());
    return head.value_or("");
  }
  // git over a bare view of the codebase's commits (the running store has
  // no HEAD of its own).
  std::string shadow_git(const std::string& uuid, const std::string& args) {
    const fs::path view = dir_.path() / ("view-" + uuid + ".git");
    if (!fs::exists(view)) {
      sh("git init -q --bare " + shell_quote(view.native()));
      test_support::write_file(view / "objects/info/alternates", (base_ / "codebases" / uuid / "objects").native() + "\n");
    }
    return sh("git --git-dir=" + shell_quote(view.native()) + " " + args);
  }
  // The first-parent commits of the codebase's snapshot head, newest first.
  std::vector<std::string> snapshot_log(const std::string& uuid) {
    auto out = shadow_git(uuid, "log --first-parent --format=%H " + snapshot_head(uuid));
    std::vector<std::string> ids;
    for (std::size_t at = 0; at + 40 <= out.size(); at += 41) ids.push_back(out.substr(at, 40));
    return ids;
  }

  test_support::ScratchDir dir_{"snapshot-manager"};
  fs::path work_, base_;
  std::shared_ptr<base::rt::Runtime> rt_;
  std::shared_ptr<CommandCount> commands_ = std::make_shared<CommandCount>();
  std::shared_ptr<CodebaseSnapshotManager> manager_;
};

}  // namespace codebase_snapshot_manager::test
