#include "snapvault/engine/coordinator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "worker_fixture.hpp"

namespace snapvault {
namespace {

using namespace std::chrono_literals;
using test::write_file;

// Lane threads that wait for `release` before running their body.
struct HeldLanes {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> spawned{0};
  std::atomic<int> finished{0};
  int fail_after = 1 << 30;  // later spawns fail

  void release() {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
  void wait_finished(int n) {
    while (finished.load() < n) std::this_thread::sleep_for(5ms);
  }
};

ThreadSpawner held_spawner(std::shared_ptr<HeldLanes> held) {
  return [held](std::string name, std::function<void()> body) -> std::expected<std::thread, std::string> {
    if (held->spawned.fetch_add(1) >= held->fail_after) return std::unexpected("no threads left");
    return base::spawn_thread(std::move(name), [held, body = std::move(body)] {
      {
        std::unique_lock lock(held->m);
        held->cv.wait(lock, [&] { return held->released; });
      }
      body();
      held->finished.fetch_add(1);
    });
  };
}

class CoordinatorFixture : public test::WorkerFixture {};

TEST_F(CoordinatorFixture, ABurstRunsSixtyFiveCommandsBeforeTheLanes) {
  std::atomic<int> executed{0};
  std::atomic<int> at_first_launch{-1};
  auto cfg = config();
  cfg.scan_interval = 0s;  // due in the first pass
  cfg.spawn_thread = [&](std::string, std::function<void()>) -> std::expected<std::thread, std::string> {
    int expected = -1;
    at_first_launch.compare_exchange_strong(expected, executed.load());
    return std::unexpected("no threads left");
  };
  std::vector<SnapshotterCommand> queued;
  for (int i = 0; i < 100; ++i) queued.push_back(SnapshotterCommand::run(false, [&](Snapshotter&) { ++executed; }));
  auto worker = start(cfg, {}, nullptr, std::move(queued));
  ASSERT_TRUE(worker->startup->has_value());
  worker->call([](Snapshotter&) { return 0; });
  EXPECT_EQ(executed.load(), 100);
  EXPECT_EQ(at_first_launch.load(), 65);
}

TEST_F(CoordinatorFixture, InvalidPathEndsTheCommandAndForcesAFullScan) {
  auto worker = start(config());
  ASSERT_TRUE(worker->startup->has_value());
  ASSERT_TRUE(worker->commands->send(SnapshotterCommand::record_changes({"a.txt", "dir/b.txt", "/abs", "c.txt"})));
  auto state = worker->call([](Snapshotter& s) {
    return std::tuple(s.change_buffer().contains("a.txt"), s.change_buffer().contains("dir/b.txt"),
                      s.change_buffer().contains("c.txt"), s.force_full_scan());
  });
  EXPECT_EQ(state, std::tuple(true, true, false, true));
}

TEST_F(CoordinatorFixture, ThrowingRunEndsTheWorkerAndClosesQueuedReplies) {
  auto worker = start(config());
  ASSERT_TRUE(worker->startup->has_value());
  auto [reply, waiting] = base::rt::oneshot<int>();
  auto shared_reply = std::make_shared<base::rt::OneshotSender<int>>(std::move(reply));
  (void)worker->commands->send(SnapshotterCommand::run(false, [](Snapshotter&) { throw std::runtime_error("boom"); }));
  (void)worker->commands->send(SnapshotterCommand::run(false, [shared_reply](Snapshotter&) { shared_reply->send(1); }));
  shared_reply.reset();
  worker->thread.join();  // ends although a sender is still alive
  EXPECT_FALSE(test::receive(std::move(waiting)).has_value());
}

TEST_F(CoordinatorFixture, ScanOverlappingASnapshotIsDroppedAndStartedAgain) {
  write_file(root_ / "a.txt", "alpha\n");
  auto held = std::make_shared<HeldLanes>();
  held->fail_after = 2;
  auto cfg = config();
  cfg.scan_interval = 0s;
  cfg.spawn_thread = held_spawner(held);
  auto log = std::make_shared<test::CapturingDispatcher>("snapvault::engine::coordinator::scan");
  auto worker = start(cfg, {}, log);
  ASSERT_TRUE(worker->startup->has_value());
  while (held->spawned.load() < 1) std::this_thread::sleep_for(5ms);
  write_file(root_ / "b.txt", "beta\n");
  ASSERT_TRUE(worker->snapshot().has_value());  // raises the epoch under the running scan
  held->release();
  while (held->spawned.load() < 3) std::this_thread::sleep_for(5ms);
  held->wait_finished(2);
  worker->stop();
  std::vector<std::string> messages;
  for (const auto& e : log->events()) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Launching scan worker",
                                                "Scan patch stale (epoch mismatch), dropping and requeueing scan",
                                                "Launching scan worker", "Scan patch applied", "Launching scan worker",
                                                "Failed to spawn scan worker: no threads left"}));
  // The second, current scan found the unrecorded file.
  for (const auto& e : log->events()) {
    if (e.message == "Scan patch applied") {
      EXPECT_EQ(e.fields.at("discovered"), "1");
    }
  }
}

TEST_F(CoordinatorFixture, ShutdownAbandonsAStuckLaneAfterFiveSeconds) {
  auto held = std::make_shared<HeldLanes>();
  auto cfg = config();
  cfg.scan_interval = 0s;
  cfg.spawn_thread = held_spawner(held);
  auto worker = start(cfg);
  ASSERT_TRUE(worker->startup->has_value());
  while (held->spawned.load() < 1) std::this_thread::sleep_for(5ms);
  const auto begin = std::chrono::steady_clock::now();
  worker->stop();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  held->release();  // the abandoned lane still ends on its own
  held->wait_finished(1);
}

}  // namespace
}  // namespace snapvault
