#include "base/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <thread>


namespace {

TEST(PoisonMutex, PanicWhileHoldingPoisonsForEveryLaterLocker) {
  base::PoisonMutex<int> cell(1);
  {
    auto g = cell.lock();
    ASSERT_TRUE(g);
    **g = 2;
  }
  EXPECT_FALSE(cell.is_poisoned());
  std::thread t([&] {
    try {
      auto g = cell.lock_or_panic();
      *g = 3;
      base::panic("broken invariant");
    } catch (const base::Panic&) {
    }
  });
  t.join();
  EXPECT_TRUE(cell.is_poisoned());
  auto g = cell.lock();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "poisoned lock: another task failed inside");
  // The lock was released again: a second attempt does not block.
  EXPECT_FALSE(cell.lock());
  EXPECT_THROW(cell.lock_or_panic(), base::Panic);
}

TEST(PoisonMutex, CatchingInsideTheHoldingScopeDoesNotPoison) {
  base::PoisonMutex<int> cell(0);
  {
    auto g = cell.lock_or_panic();
    try {
      base::panic("handled");
    } catch (const base::Panic&) {
    }
  }
  EXPECT_TRUE(cell.lock());
}

}  // namespace
