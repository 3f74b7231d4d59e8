#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "runtime.hpp"
#include "napi_bridge/native_error.hpp"

namespace chunker {
namespace {

using namespace std::chrono_literals;

template <class R>
std::expected<R, std::string> run_blocking(Runtime& runtime, std::move_only_function<R()> work) {
  std::promise<std::expected<R, std::string>> done;
  auto future = done.get_future();
  runtime.spawn_blocking<R>(std::move(work), [&done](std::expected<R, std::string> outcome) {
    done.set_value(std::move(outcome));
  });
  return future.get();
}

TEST(Runtime, BlockingTaskResultsAndPanicsComeBackAsJoinOutcomes) {
  auto runtime = Runtime::create({.workers = 2});
  EXPECT_EQ(run_blocking<int>(*runtime, [] { return 7; }), 7);

  auto with_text = run_blocking<int>(*runtime, []() -> int { throw std::runtime_error("grammar exploded"); });
  ASSERT_FALSE(with_text);
  EXPECT_TRUE(with_text.error().starts_with("task ")) << with_text.error();
  EXPECT_TRUE(with_text.error().ends_with(" panicked with message \"grammar exploded\"")) << with_text.error();

  auto without_text = run_blocking<int>(*runtime, []() -> int { throw 42; });
  ASSERT_FALSE(without_text);
  EXPECT_TRUE(without_text.error().ends_with(" panicked")) << without_text.error();

  // The runtime stays usable after panics, on workers and blocking threads alike.
  std::promise<void> ran;
  ASSERT_TRUE(runtime->spawn([] { throw std::runtime_error("body panic"); }));
  ASSERT_TRUE(runtime->spawn([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(run_blocking<int>(*runtime, [] { return 8; }), 8);
}

TEST(Runtime, BlockingPoolGrowsForTasksThatWaitOnEachOther) {
  auto runtime = Runtime::create({.workers = 1});
  // Eight blocking tasks that only finish together need eight threads.
  std::atomic<int> arrived{0};
  std::vector<std::future<std::expected<int, std::string>>> results;
  std::vector<std::promise<std::expected<int, std::string>>> promises(8);
  for (auto& p : promises) {
    results.push_back(p.get_future());
    runtime->spawn_blocking<int>(
        [&arrived]() {
          ++arrived;
          while (arrived.load() < 8) std::this_thread::sleep_for(1ms);
          return 1;
        },
        [&p](std::expected<int, std::string> outcome) { p.set_value(std::move(outcome)); });
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r.get(), 1);
  }
}

TEST(Runtime, ShutdownDropsQueuedWorkAndRefusesNewTasks) {
  auto runtime = Runtime::create({.workers = 1});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  runtime->spawn([gate, &started] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  bool queued_ran = false;
  runtime->spawn([&queued_ran] { queued_ran = true; });
  runtime->shutdown_in_background();
  EXPECT_TRUE(runtime->is_shut_down());
  EXPECT_FALSE(runtime->spawn([] {}));
  bool then_ran = false;
  runtime->spawn_blocking<int>([] { return 1; }, [&then_ran](std::expected<int, std::string>) { then_ran = true; });
  release.set_value();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queued_ran);
  EXPECT_FALSE(then_ran);
}

// Read as tree-sitter reads the flag.
size_t flag_value(const size_t* flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST); }

TEST(Runtime, ShutdownAndJoinCancelsRunningWorkAndWaitsForEveryThread) {
  auto runtime = Runtime::create({.workers = 2});
  const size_t* cancelled = runtime->cancellation_flag();
  EXPECT_EQ(flag_value(cancelled), 0u);
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  // Long work on the blocking pool and on a worker, each ending only when
  // asked to; the clean-up must see both ended.
  auto until_cancelled = [&, cancelled] {
    ++running;
    while (flag_value(cancelled) == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    ++finished;
  };
  runtime->spawn_blocking<int>([until_cancelled] { until_cancelled(); return 1; },
                               [](std::expected<int, std::string>) {});
  runtime->spawn([until_cancelled] { until_cancelled(); });
  while (running < 2) std::this_thread::sleep_for(1ms);
  runtime->shutdown_and_join();
  EXPECT_EQ(finished, 2);
  EXPECT_NE(flag_value(cancelled), 0u);
  EXPECT_FALSE(runtime->spawn([] {}));
}

// The address-space limit leaves room for small allocations but not for a
// new thread's stack, so the blocking pool cannot start its first thread.
void limit_address_space_to_current_plus(std::size_t headroom) {
  std::size_t pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm || std::fscanf(statm, "%zu", &pages) != 1) std::_Exit(3);
  std::fclose(statm);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroom;
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
}

// Runs in a child process: exits 0 when the stranded blocking job is reported
// dropped, non-zero when it hangs or comes back otherwise.
[[noreturn]] void blocking_job_with_no_thread_to_run_it() {
  auto runtime = Runtime::create({.workers = 1});
  // The worker has run once, so its own allocations are in place.
  std::promise<void> warm;
  runtime->spawn([&warm] { warm.set_value(); });
  warm.get_future().wait();
  limit_address_space_to_current_plus(std::size_t{1} << 20);
  std::promise<std::expected<int, std::string>> done;
  auto outcome = done.get_future();
  runtime->spawn_blocking<int>([] { return 1; },
                               [&done](std::expected<int, std::string> result) { done.set_value(std::move(result)); });
  if (outcome.wait_for(5s) != std::future_status::ready) std::_Exit(4);
  auto result = outcome.get();
  std::_Exit(!result && result.error().ends_with(" was cancelled") ? 0 : 5);
}

TEST(RuntimeDeathTest, BlockingJobIsDroppedWhenNoThreadCanStart) {
  EXPECT_EXIT(blocking_job_with_no_thread_to_run_it(), testing::ExitedWithCode(0), "");
}

TEST(StatusNames, KnownCodesAndUnknown) {
  auto status_name = [](int code) { return std::string(napi_bridge::status_name(static_cast<napi_status>(code))); };
  EXPECT_EQ(status_name(0), "Ok");
  EXPECT_EQ(status_name(3), "StringExpected");
  EXPECT_EQ(status_name(9), "GenericFailure");
  EXPECT_EQ(status_name(22), "NoExternalBuffersAllowed");
  EXPECT_EQ(status_name(23), "Unknown");
  EXPECT_EQ(status_name(-1), "Unknown");
}

}  // namespace
}  // namespace chunker
