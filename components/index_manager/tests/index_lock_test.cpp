#include "index_manager/index_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace varno {
namespace {

using TryRead = IndexLock::TryRead;

// Waits until `condition` holds (bounded; fails the test otherwise).
template <typename F>
void wait_for(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(IndexLock, ReadersShareUntilAWriterArrives) {
  IndexLock lock;
  ASSERT_EQ(lock.try_lock_shared(), TryRead::Acquired);
  ASSERT_EQ(lock.try_lock_shared(), TryRead::Acquired);

  // A writer queues behind the two readers; from then on new readers are
  // refused, although only readers hold the lock.
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    lock.lock();
    writer_in = true;
    lock.unlock();
  });
  wait_for([&] { return lock.writer_present(); });
  EXPECT_EQ(lock.try_lock_shared(), TryRead::Busy);
  EXPECT_FALSE(writer_in);

  lock.unlock_shared();
  EXPECT_EQ(lock.try_lock_shared(), TryRead::Busy);
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_in);
  EXPECT_EQ(lock.try_lock_shared(), TryRead::Acquired);
  lock.unlock_shared();
}

TEST(IndexLock, ReaderRefusedWhileWriterHolds) {
  LockedSlot<int> slot;
  {
    auto write = slot.write();
    write.value() = std::make_unique<int>(7);
    EXPECT_EQ(slot.try_read().outcome, TryRead::Busy);
  }
  auto read = slot.try_read();
  ASSERT_EQ(read.outcome, TryRead::Acquired);
  EXPECT_EQ(*read.guard->get(), 7);
}

TEST(IndexLock, WriterLeavingByExceptionPoisons) {
  LockedSlot<int> slot;
  try {
    auto write = slot.write();
    throw std::runtime_error("update failed half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(slot.lock().is_poisoned());
  EXPECT_EQ(slot.try_read().outcome, TryRead::Poisoned);
  EXPECT_THROW(slot.write(), base::Panic);
  // The failed writer released the lock: it is poisoned, not stuck.
  EXPECT_FALSE(slot.lock().writer_present());
}

// Readers never block and writers always get through: many readers retry in
// a loop while writers swap the value.
TEST(IndexLock, WritersAreNotStarvedByReaders) {
  LockedSlot<int> slot;
  { slot.write().value() = std::make_unique<int>(0); }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto read = slot.try_read();
        if (read.outcome == TryRead::Acquired) {
          EXPECT_GE(*read.guard->get(), 0);
          ++reads;
        }
      }
    });
  }
  for (int i = 1; i <= 200; ++i) {
    auto write = slot.write();
    write.value() = std::make_unique<int>(i);
  }
  stop = true;
  for (auto& t : readers) t.join();
  auto read = slot.try_read();
  ASSERT_EQ(read.outcome, TryRead::Acquired);
  EXPECT_EQ(*read.guard->get(), 200);
}

}  // namespace
}  // namespace varno
