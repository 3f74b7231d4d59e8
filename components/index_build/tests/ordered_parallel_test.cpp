#include "ordered_parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "worker_lanes.hpp"

namespace varno {
namespace {

// An item that counts how many were made rather than given back.
struct Item {
  static inline std::atomic<int> made{0};
  Item() { made.fetch_add(1); }
  Item(Item&&) = default;
  Item& operator=(Item&&) = default;
  std::vector<std::size_t> values;
};

TEST(OrderedParallel, ItemsComeInOrderAndAreFilledAgain) {
  constexpr std::size_t kItems = 2000;
  constexpr std::size_t kThreads = 4;
  Item::made = 0;
  OrderedParallel<Item> items(kItems, kThreads, [](std::size_t i, Item& out) {
    out.values.clear();
    out.values.assign(1 + i % 7, i);
  });
  Item out;
  std::size_t expected = 0;
  while (items.next(out)) {
    ASSERT_EQ(out.values.size(), 1 + expected % 7);
    ASSERT_EQ(out.values.front(), expected);
    ++expected;
  }
  EXPECT_EQ(expected, kItems);
  // Items in flight at once are bounded by the workers' window; made anew
  // for every item, two thousand would have been.
  EXPECT_LT(Item::made.load(), 100);
}

// Bursts of work on lanes: every burst's items come in order, the threads
// are the same ones from burst to burst, and a burst whose items each run
// a nested burst completes although the lanes are too few for both levels
// (a declined worker's share falls to its consumer).
TEST(OrderedParallel, BurstsOnLanesReuseTheirThreadsAndNestWithoutWaiting) {
  constexpr std::size_t kLanes = 3;
  WorkerLanes lanes(kLanes);
  std::mutex mutex;
  std::set<std::thread::id> seen;
  for (int burst = 0; burst < 20; ++burst) {
    OrderedParallel<std::vector<std::size_t>> outer(
        4, 4,
        [&](std::size_t i, std::vector<std::size_t>& out) {
          out.clear();
          OrderedParallel<std::size_t> inner(
              50, 4,
              [&](std::size_t j, std::size_t& value) {
                {
                  std::lock_guard lock(mutex);
                  seen.insert(std::this_thread::get_id());
                }
                value = i * 100 + j;
              },
              0, &lanes);
          for (std::size_t value; inner.next(value);) out.push_back(value);
        },
        0, &lanes);
    std::size_t expected = 0;
    for (std::vector<std::size_t> values; outer.next(values); ++expected) {
      ASSERT_EQ(values.size(), 50u);
      for (std::size_t j = 0; j < values.size(); ++j) ASSERT_EQ(values[j], expected * 100 + j);
    }
    ASSERT_EQ(expected, 4u);
  }
  EXPECT_EQ(lanes.threads(), kLanes);
  // The lanes' threads and this one: twenty bursts started no others.
  EXPECT_LE(seen.size(), kLanes + 1);
}

TEST(WorkerLanes, DeclinesWhenEveryThreadIsBusyAndRunsEveryTaskItTakes) {
  WorkerLanes lanes(2);
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int running = 0;
  int finished = 0;
  const auto task = [&] {
    std::unique_lock lock(mutex);
    ++running;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    ++finished;
    changed.notify_all();
  };
  ASSERT_TRUE(lanes.lend(task));
  ASSERT_TRUE(lanes.lend(task));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running == 2; });
  }
  EXPECT_FALSE(lanes.lend(task));
  // A task that throws leaves its thread able to take the next one.
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == 2; });
  }
  // A thread is idle again only once its task has returned.
  const auto lend_when_idle = [&](std::function<void()> next) {
    while (!lanes.lend(next)) std::this_thread::yield();
  };
  bool ran_after = false;
  lend_when_idle([] { throw std::runtime_error("dropped"); });
  lend_when_idle([] { throw std::runtime_error("dropped"); });
  lend_when_idle([&] {
    std::lock_guard lock(mutex);
    ran_after = true;
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return ran_after; });
  EXPECT_EQ(lanes.threads(), 2u);
}

}  // namespace
}  // namespace varno
