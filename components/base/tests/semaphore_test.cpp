#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/runtime.hpp"
#include "base/semaphore.hpp"

namespace base::rt {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  auto rt = Runtime::build({.worker_threads = 4}).value();
  Semaphore sem(1);
  std::mutex m;
  std::vector<int> order;
  auto holder = sem.acquire();
  std::optional<Permit> held;
  rt->spawn([&]() -> Task<void> {
      held.emplace(co_await std::move(holder));
    }).wait().value();
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.push_back(rt->spawn([&, i]() -> Task<void> {
      auto op = sem.acquire();
      Permit p = co_await std::move(op);
      std::lock_guard lock(m);
      order.push_back(i);
    }));
    // Each waiter is queued before the next one starts.
    while (sem.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  held.reset();
  for (auto& w : waiters) ASSERT_TRUE(w.wait());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CancelledWaitsAreWithdrawn) {
  auto rt = Runtime::build({.worker_threads = 2}).value();
  Semaphore sem(1);
  auto outcome = rt->spawn([&]() -> Task<bool> {
                      auto first = sem.acquire();
                      Permit p = co_await std::move(first);
                      auto second = sem.acquire();
                      auto r = co_await timeout(50ms, std::move(second));
                      co_return r.has_value();
                    }).wait();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(sem.available(), 1u);

  // An aborted task gives its permit back.
  std::atomic<bool> holding{false};
  auto task = rt->spawn([&]() -> Task<void> {
    auto op = sem.acquire();
    Permit p = co_await std::move(op);
    holding = true;
    co_await sleep(10s);
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sem.available(), 0u);
  task.abort();
  EXPECT_FALSE(task.wait());
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
}  // namespace base::rt

namespace base::rt {
namespace {

// A semaphore that outlives its runtime: shut-down withdraws the waits still
// queued in it (their tasks report Cancelled), so that destroying the
// semaphore later destroys no handler of the freed scheduler.
TEST(Semaphore, ShutdownWithdrawsTheWaitsOfItsTasks) {
  auto sem = std::make_unique<Semaphore>(0);
  auto rt = Runtime::build({.worker_threads = 2}).value();
  std::vector<JoinHandle<void>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(rt->spawn([&sem]() -> Task<void> {
      auto op = sem->acquire();
      Permit p = co_await std::move(op);
    }));
  }
  while (sem->waiting() < 2) std::this_thread::sleep_for(1ms);
  rt->shutdown();
  EXPECT_EQ(sem->waiting(), 0u);
  for (auto& w : waiting) {
    ASSERT_TRUE(w.is_finished());
    EXPECT_EQ(w.wait().error().kind, JoinError::Kind::Cancelled);
  }
  rt.reset();
  sem.reset();
}

}  // namespace
}  // namespace base::rt
