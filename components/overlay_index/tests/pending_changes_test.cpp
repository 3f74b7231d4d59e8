#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "overlay_index/pending_changes.hpp"

namespace varno {
namespace {

using K = FileEventKind;

TEST(PendingChanges, RecordCountsEachDirtyPathOnce) {
  PendingChanges pending;
  EXPECT_FALSE(pending.has_pending());
  EXPECT_EQ(pending.record("a", K::Created), (std::pair<std::size_t, std::size_t>{1, 1}));
  EXPECT_EQ(pending.record("a", K::Deleted), (std::pair<std::size_t, std::size_t>{1, 1}));
  EXPECT_EQ(pending.record("b", K::Modified), (std::pair<std::size_t, std::size_t>{2, 2}));
  auto taken = pending.take_all();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->had_dirty);
  EXPECT_EQ(taken->changes.at("a"), (FileEvent{K::Deleted, true}));
  EXPECT_EQ(pending.len(), 0u);
  EXPECT_FALSE(pending.take_all());
}

TEST(PendingChanges, TakeOutAndPutBackCycle) {
  PendingChanges pending;
  pending.record("kept", K::Modified);
  pending.record("raced", K::Modified);
  auto taken = pending.take_dirty();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 2u);
  EXPECT_FALSE(pending.has_pending());

  // While the task works, "raced" changes again.
  EXPECT_EQ(pending.record("raced", K::Deleted), (std::pair<std::size_t, std::size_t>{1, 1}));
  PendingMap back;
  for (const auto& [path, event] : *taken) back[path] = FileEvent{event.kind, false};
  EXPECT_TRUE(pending.record_events(back));
  EXPECT_EQ(pending.len(), 2u);

  // The dirty entry won; it is handed out again, the clean one comes along.
  auto again = pending.take_dirty();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("raced"), (FileEvent{K::Deleted, true}));
  EXPECT_EQ(again->at("kept"), (FileEvent{K::Modified, false}));

  // Only clean entries: take_dirty leaves them, take_all returns them.
  pending.record_events({{"clean", FileEvent{K::Created, false}}});
  EXPECT_FALSE(pending.take_dirty());
  EXPECT_EQ(pending.len(), 1u);
  // Recording a clean path makes it dirty and counts it.
  EXPECT_EQ(pending.record("clean", K::Modified), (std::pair<std::size_t, std::size_t>{1, 1}));
  auto all = pending.take_all();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->had_dirty);
  pending.record_events({{"clean", FileEvent{K::Created, false}}});
  all = pending.take_all();
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->had_dirty);
}

TEST(PendingChanges, DirtyEventPutBackStopsTheMerge) {
  PendingChanges pending;
  EXPECT_FALSE(pending.record_events({{"x", FileEvent{K::Created, true}}}));
  EXPECT_EQ(pending.len(), 0u);
  // The lock is released: the structure stays usable.
  pending.record("y", K::Created);
  EXPECT_EQ(pending.len(), 1u);
}

TEST(PendingChanges, GitFlagsAndClear) {
  PendingChanges pending;
  pending.mark_head_changed();
  EXPECT_TRUE(pending.has_pending());
  EXPECT_EQ(pending.len(), 0u);
  EXPECT_TRUE(pending.take_git_changes());
  EXPECT_FALSE(pending.take_git_changes());
  EXPECT_FALSE(pending.has_pending());

  pending.mark_index_changed();
  pending.record("a", K::Created);
  EXPECT_FALSE(pending.take_all()->changes.empty());
  EXPECT_TRUE(pending.has_pending());  // the flag survives take_all

  pending.record("b", K::Created);
  pending.mark_head_changed();
  pending.clear();
  EXPECT_FALSE(pending.has_pending());
  EXPECT_FALSE(pending.take_git_changes());
  EXPECT_EQ(pending.record("c", K::Created), (std::pair<std::size_t, std::size_t>{1, 1}));
}

TEST(PendingChanges, DebugForm) {
  std::ostringstream out;
  out << FileEvent{K::Modified, true};
  EXPECT_EQ(out.str(), "FileEvent { kind: Modified, dirty: true }");
  EXPECT_EQ(sizeof(FileEvent), 2u);
}

TEST(PendingChanges, ConcurrentRecordersAndTakersLoseNothing) {
  // Recorders add distinct paths while a task takes the map and puts it back
  // clean; every path must end up pending exactly once.
  PendingChanges pending;
  constexpr int kThreads = 4, kPerThread = 2000;
  std::atomic<bool> done = false;
  std::vector<std::thread> recorders;
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        pending.record("t" + std::to_string(t) + "/" + std::to_string(i), K::Modified);
        if (i % 97 == 0) pending.mark_head_changed();
      }
    });
  }
  std::thread task([&] {
    while (!done.load()) {
      if (auto taken = pending.take_dirty()) {
        PendingMap back;
        for (const auto& [path, event] : *taken) back[path] = FileEvent{event.kind, false};
        pending.record_events(back);
      }
      pending.take_git_changes();
      (void)pending.has_pending();
    }
  });
  for (auto& t : recorders) t.join();
  done = true;
  task.join();
  auto all = pending.take_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->changes.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace varno
