#include "base/free_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A sanitizer's runtime allocates in place of the C library: its heap is
// not the process's.
TEST(FreeMemory, KnowsWhetherTheCLibraryHeapIsInUse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_FALSE(base::uses_c_library_heap());
#else
  EXPECT_TRUE(base::uses_c_library_heap());
#endif
}

// Threads releasing at once, this process's first release, then ending:
// where the C library's heap stood unused, its trim used to set it up on
// several of them at a time, and a thread's end then aborted the process
// ("a->attached_threads > 0") or the trim itself crashed.
TEST(FreeMemory, ThreadsReleasingAtOnceThenEndingLeaveTheProcessWhole) {
  constexpr int kThreads = 16;
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      arrived.fetch_add(1);
      while (arrived.load() < kThreads) std::this_thread::yield();
      base::release_free_memory();
    });
  for (auto& t : threads) t.join();
  SUCCEED();
}

}  // namespace
