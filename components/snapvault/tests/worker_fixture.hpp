// A worktree, a store base directory and snapshotter workers started on them,
// driven through their command channels.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "snapvault/engine/worker.hpp"
#include "test_support.hpp"

namespace snapvault::test {

// Waits on the calling (non-runtime) thread for a one-shot reply; none when
// the sender was dropped unanswered.
template <typename T>
std::optional<T> receive(base::rt::OneshotReceiver<T> rx) {
  base::rt::Runtime::Options options;
  options.worker_threads = 1;
  options.max_blocking_threads = 1;
  auto rt = base::rt::Runtime::build(options).value();
  auto waiting = rt->spawn([rx]() -> base::rt::Task<std::optional<T>> {
    auto op = rx.recv();
    auto got = co_await std::move(op);
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  });
  auto done = waiting.wait();
  if (!done) return std::nullopt;
  return std::move(*done);
}

// A configuration whose maintenance lanes never run unless a test sets them.
inline SnapshotterConfig config_without_lanes(const fs::path& base_dir, const std::string& uuid) {
  SnapshotterConfig c;
  c.codebase_uuid = uuid;
  c.base_dir = base_dir;
  c.scan_interval.reset();
  c.shadow_repack.reset();
  c.blob_repack.reset();
  return c;
}

// One running worker: its command sender, start-up outcome and thread.
struct RunningWorker {
  std::optional<CommandSender> commands;
  std::optional<StartupOutcome> startup;
  std::thread thread;

  // Runs `f` on the worker and waits for its value.
  template <typename F>
  auto call(F f, bool takes_snapshot = false) -> std::invoke_result_t<F, Snapshotter&> {
    using R = std::invoke_result_t<F, Snapshotter&>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto sent = commands->send(SnapshotterCommand::run(
        takes_snapshot, [promise, f = std::move(f)](Snapshotter& s) mutable { promise->set_value(f(s)); }));
    EXPECT_TRUE(sent.has_value());
    return future.get();
  }
  Result<SnapshotOutcome> snapshot() {
    return call([](Snapshotter& s) { return s.snapshot(SnapshotOptions{}); }, true);
  }
  // Closes the channel and waits for the thread to end.
  void stop() {
    commands.reset();
    if (thread.joinable()) thread.join();
  }
  ~RunningWorker() { stop(); }
};

class WorkerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "work";
    base_ = dir_.path() / "snapshots";
    ASSERT_EQ(sh("git init -q -b main " + quote(root_.string())).status, 0);
  }

  SnapshotterConfig config(const std::string& uuid = "cb-1") { return config_without_lanes(base_, uuid); }

  std::unique_ptr<RunningWorker> start(SnapshotterConfig c, const fs::path& path = {},
                                       std::shared_ptr<base::log::Dispatcher> log = nullptr,
                                       std::vector<SnapshotterCommand> queued = {}) {
    auto worker = std::make_unique<RunningWorker>();
    auto [tx, rx] = base::chan::unbounded<SnapshotterCommand>();
    auto [reply, started] = base::rt::oneshot<StartupOutcome>();
    for (auto& command : queued) (void)tx.send(std::move(command));
    worker->commands.emplace(std::move(tx));
    SnapshotterWorkerStart s{std::move(log), std::move(rx), path.empty() ? root_ : path, std::move(c), SnapshotOptions{},
                             std::move(reply)};
    worker->thread = std::thread([s = std::make_shared<SnapshotterWorkerStart>(std::move(s))]() mutable {
      run_snapshotter_worker(std::move(*s));
    });
    worker->startup = receive(std::move(started));
    // No reply at all: the worker ended without one (tests then fail plainly).
    if (!worker->startup)
      worker->startup = std::unexpected(SnapshotError(RuntimeError{RuntimeError::Kind::WorkerPanic, "no start-up reply", {}}));
    return worker;
  }

  ScratchDir dir_;
  fs::path root_, base_;
};

}  // namespace snapvault::test
