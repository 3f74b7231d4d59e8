// Registration, removal and revival racing each other, over workers that
// only answer their start-up and end at their first request (as a worker
// whose closure panicked does).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "manager_fixture.hpp"

namespace codebase_snapshot_manager::test {
namespace {

using namespace std::chrono_literals;

struct FakeWorkers {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> running;
  int most_at_once = 0;
  int started = 0;
  std::map<std::string, int> recorded;  // RecordChanges commands per uuid
  std::shared_future<void> startup_gate;   // when set, start-ups wait for it
  std::shared_future<void> shutdown_gate;  // when set, endings wait for it

  void body(snapvault::SnapshotterWorkerStart start) {
    const std::string uuid = start.config.codebase_uuid;
    {
      std::lock_guard lock(mutex);
      most_at_once = std::max(most_at_once, ++running[uuid]);
      ++started;
    }
    changed.notify_all();
    if (startup_gate.valid()) startup_gate.wait();
    start.startup_reply.send(start.root_path);
    while (auto command = start.commands.recv()) {
      if (std::holds_alternative<snapvault::SnapshotterCommand::Run>(command->value)) break;
      std::lock_guard lock(mutex);
      ++recorded[uuid];
    }
    if (shutdown_gate.valid()) shutdown_gate.wait();
    {
      std::lock_guard lock(mutex);
      --running[uuid];
    }
    changed.notify_all();
  }
  int count_started() {
    std::lock_guard lock(mutex);
    return started;
  }
};

class RegistrationRace : public ManagerFixture {
 protected:
  CodebaseSnapshotManager& make_fake() {
    auto o = options();
    o.run_worker = [fake = fake_](snapvault::SnapshotterWorkerStart start) { fake->body(std::move(start)); };
    return make(std::move(o));
  }
  bool entry_dead(const std::string& uuid) {
    auto map = manager_->codebases();
    auto it = map->find(uuid);
    return it != map->end() && it->second.worker_ended();
  }
  std::shared_ptr<FakeWorkers> fake_ = std::make_shared<FakeWorkers>();
};

TEST_F(RegistrationRace, ADeadWorkerIsRevivedByRegisteringAgain) {
  auto& m = make_fake();
  ASSERT_TRUE(add("cb", work_).has_value());
  auto lost = snapshot("cb");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message(), "Snapshotter worker channel closed");
  ASSERT_TRUE(eventually([&] { return entry_dead("cb"); }));

  auto changed = m.record_changes({(work_ / "a.txt").native()});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "Snapshotter worker channel closed");

  ASSERT_TRUE(add("cb", work_).has_value());
  EXPECT_EQ(fake_->count_started(), 2);
  EXPECT_FALSE(entry_dead("cb"));
  EXPECT_TRUE(m.record_changes({(work_ / "a.txt").native()}).has_value());
}

TEST_F(RegistrationRace, ADeadWorkerCostsNoOtherCodebaseItsChanges) {
  auto& m = make_fake();
  const fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  ASSERT_TRUE(add("a", work_).has_value());
  ASSERT_TRUE(add("b", other).has_value());
  ASSERT_FALSE(snapshot("a").has_value());
  ASSERT_TRUE(eventually([&] { return entry_dead("a"); }));

  // "a" comes first in the table; "b" still gets its path.
  auto changed = m.record_changes({(work_ / "x.txt").native(), (other / "y.txt").native()});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "Snapshotter worker channel closed");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(fake_->mutex);
    return fake_->recorded["b"] == 1;
  }));
}

TEST_F(RegistrationRace, RegistrationsOfOneUuidShareOneWorker) {
  std::promise<void> open;
  fake_->startup_gate = open.get_future().share();
  make_fake();
  auto first = rt_->spawn([m = manager_, p = work_.native()] { return m->add_codebase({"cb", p, 0}); });
  auto second = rt_->spawn([m = manager_, p = work_.native()] { return m->add_codebase({"cb", p, 0}); });
  {
    std::unique_lock lock(fake_->mutex);
    ASSERT_TRUE(fake_->changed.wait_for(lock, 30s, [&] { return fake_->started == 1; }));
  }
  std::this_thread::sleep_for(50ms);  // give the second a chance to start a worker of its own
  open.set_value();
  auto a = first.wait();
  auto b = second.wait();
  ASSERT_TRUE(a.has_value() && a->has_value());
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ(fake_->count_started(), 1);
  EXPECT_EQ(fake_->most_at_once, 1);
}

TEST_F(RegistrationRace, ARegistrationWaitsForTheRetiringWorkerOfItsUuid) {
  std::promise<void> retire;
  fake_->shutdown_gate = retire.get_future().share();
  auto& m = make_fake();
  ASSERT_TRUE(add("cb", work_).has_value());
  m.remove_codebase("cb");
  auto again = rt_->spawn([m = manager_, p = work_.native()] { return m->add_codebase({"cb", p, 0}); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake_->count_started(), 1);  // the old worker still owns the store
  retire.set_value();
  auto done = again.wait();
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ(fake_->count_started(), 2);
  EXPECT_EQ(fake_->most_at_once, 1);
}

TEST_F(RegistrationRace, AddRemoveAndReviveRaceCleanly) {
  auto& m = make_fake();
  const std::vector<std::string> uuids = {"a", "b"};
  std::atomic<int> failed_adds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const std::string& uuid = uuids[static_cast<std::size_t>(i + t) % uuids.size()];
        switch ((i * 7 + t) % 4) {
          case 0:
          case 1: {
            auto added = rt_->spawn([mm = manager_, uuid, p = work_.native()] {
                               return mm->add_codebase({uuid, p, 0});
                             }).wait();
            if (!added || !*added) ++failed_adds;
            break;
          }
          case 2:
            m.remove_codebase(uuid);
            break;
          default:
            (void)rt_->spawn([mm = manager_, uuid] { return mm->snapshot(uuid, ""); }).wait();
            (void)m.record_changes({(work_ / "a.txt").native()});
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed_adds.load(), 0);
  EXPECT_EQ(fake_->most_at_once, 1);
  for (const auto& uuid : uuids) ASSERT_TRUE(add(uuid, work_).has_value());
  std::lock_guard lock(fake_->mutex);
  EXPECT_GT(fake_->started, 2);
}

}  // namespace
}  // namespace codebase_snapshot_manager::test
