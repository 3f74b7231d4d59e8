#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>

#include "base/runtime.hpp"
#include "base/semaphore.hpp"

using namespace std::chrono_literals;
using base::rt::JoinError;
using base::rt::Runtime;
using base::rt::Task;

namespace {

std::shared_ptr<Runtime> make_runtime(std::size_t workers = 2, std::size_t blocking = 2) {
  Runtime::Options o;
  o.worker_threads = workers;
  o.max_blocking_threads = blocking;
  o.blocking_keep_alive = 200ms;
  auto rt = Runtime::build(o);
  EXPECT_TRUE(rt.has_value());
  return *rt;
}

std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(in, n);
    names.insert(n);
  }
  closedir(d);
  return names;
}

}  // namespace

TEST(Runtime, SpawnJoinAndBlocking) {
  auto rt = make_runtime();
  auto blocking = rt->spawn_blocking([] {
    EXPECT_NE(Runtime::current(), nullptr);
    return std::string("from the pool");
  });
  auto task = rt->spawn([blocking]() -> Task<std::string> {
    EXPECT_NE(Runtime::current(), nullptr);
    auto r = co_await blocking.join();
    co_return r.value() + "!";
  });
  EXPECT_EQ(task.wait().value(), "from the pool!");
  auto v = rt->spawn([]() -> Task<void> { co_return; });
  EXPECT_TRUE(v.wait().has_value());
  EXPECT_EQ(Runtime::current(), nullptr);
  {
    Runtime::EnterGuard guard(*rt);
    EXPECT_EQ(Runtime::current(), rt.get());
  }
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, PanicsAreReportedNotThrown) {
  auto rt = make_runtime();
  auto fixed = rt->spawn([]() -> Task<int> {
    base::panic("index invariant broken");
    co_return 1;
  });
  auto r = fixed.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinError::Kind::Panic);
  EXPECT_TRUE(r.error().fixed);
  EXPECT_EQ(r.error().text, "index invariant broken");

  auto formatted = rt->spawn_blocking([]() -> int { throw std::runtime_error("boom 42"); });
  auto f = formatted.wait();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, JoinError::Kind::Panic);
  EXPECT_FALSE(f.error().fixed);
  // The runtime is still usable.
  EXPECT_EQ(rt->spawn([]() -> Task<int> { co_return 7; }).wait().value(), 7);
}

TEST(Runtime, TimeoutAndAbort) {
  auto rt = make_runtime();
  std::atomic<bool> finished{false}, release{false};
  // Runs until the timeout has fired, however late that is.
  auto slow = rt->spawn_blocking([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
    return 5;
  });
  auto timed = rt->spawn([slow]() -> Task<int> {
    auto r = co_await base::rt::timeout(50ms, slow.join());
    co_return r.has_value() ? 1 : 0;
  });
  EXPECT_EQ(timed.wait().value(), 0);
  release = true;
  EXPECT_EQ(slow.wait().value(), 5);  // the blocking task ran to its end
  EXPECT_TRUE(finished);

  auto quick = rt->spawn([]() -> Task<int> {
    auto r = co_await base::rt::timeout(5s, []() -> Task<int> { co_return 3; }());
    co_return r.value();
  });
  EXPECT_EQ(quick.wait().value(), 3);

  auto sleeper = rt->spawn([]() -> Task<int> {
    co_await base::rt::sleep(10s);
    co_return 1;
  });
  sleeper.abort();
  auto a = sleeper.wait();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, JoinError::Kind::Cancelled);
}

TEST(Runtime, ShutdownCancelsPendingWorkAndNamesThreads) {
  auto rt = make_runtime(3, 2);
  auto b = rt->spawn_blocking([] { return 1; });
  b.wait();
  auto names = thread_names();
  EXPECT_TRUE(names.count("workspace-nativ")) << "runtime threads carry the first 15 bytes of their name";

  auto pending = rt->spawn([]() -> Task<int> {
    co_await base::rt::sleep(60s);
    co_return 1;
  });
  // Occupy both blocking threads, then queue one more that never starts.
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  const auto busy = [&] {
    ++started;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  auto busy1 = rt->spawn_blocking(busy);
  auto busy2 = rt->spawn_blocking(busy);
  while (started < 2) std::this_thread::sleep_for(1ms);
  auto queued = rt->spawn_blocking([] { return 2; });
  rt->shutdown();
  EXPECT_EQ(pending.wait().error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(queued.wait().error().kind, JoinError::Kind::Cancelled);
  release = true;
  EXPECT_TRUE(busy1.wait().has_value());
  EXPECT_TRUE(busy2.wait().has_value());
  EXPECT_EQ(rt->spawn([]() -> Task<int> { co_return 1; }).wait().error().kind, JoinError::Kind::Cancelled);
}

// Runs in a child process. The address-space limit leaves room for small
// allocations but not for a thread stack, so the blocking pool cannot start a
// thread; the job must come back Cancelled rather than wait forever (the alarm
// ends the child if it does).
[[noreturn]] void blocking_job_with_no_thread_to_run_it() {
  auto rt = make_runtime(1, 2);
  std::size_t pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm || std::fscanf(statm, "%zu", &pages) != 1) std::_Exit(3);
  std::fclose(statm);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (1u << 20);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  ::alarm(5);
  auto job = rt->spawn_blocking([] { return 1; });
  auto outcome = job.wait();
  std::_Exit(!outcome && outcome.error().kind == JoinError::Kind::Cancelled ? 0 : 5);
}

TEST(RuntimeDeathTest, BlockingJobIsCancelledWhenNoThreadCanStart) {
  EXPECT_EXIT(blocking_job_with_no_thread_to_run_it(), testing::ExitedWithCode(0), "");
}

TEST(Runtime, BlockingPoolGrowsToItsCap) {
  auto rt = make_runtime(1, 3);
  std::atomic<int> running{0}, peak{0};
  std::vector<base::rt::JoinHandle<void>> hs;
  for (int i = 0; i < 9; ++i) {
    hs.push_back(rt->spawn_blocking([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Each task stays until three ran at once (or a generous deadline
      // passed, for a pool that never grows that far).
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (peak < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      --running;
    }));
  }
  for (auto& h : hs) EXPECT_TRUE(h.wait().has_value());
  EXPECT_EQ(peak.load(), 3);
}

// Read as tree-sitter reads the flag.
std::size_t flag_value(const std::size_t* flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST); }

TEST(Runtime, JoiningShutdownRaisesTheCancellationFlagAndWaitsForEveryThread) {
  Runtime::Options o;
  o.worker_threads = 2;
  o.max_blocking_threads = 2;
  o.join_blocking_on_shutdown = true;
  auto rt = Runtime::build(o).value();
  const std::size_t* cancelled = rt->cancellation_flag();
  ASSERT_NE(cancelled, nullptr);
  EXPECT_EQ(flag_value(cancelled), 0u);
  // Long work on the blocking pool and on a worker, each ending only when
  // asked to; the shut-down must see all of it ended.
  std::atomic<int> running{0}, finished{0};
  auto until_cancelled = [&, cancelled] {
    ++running;
    while (flag_value(cancelled) == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    ++finished;
  };
  auto first = rt->spawn_blocking(until_cancelled);
  auto second = rt->spawn_blocking(until_cancelled);
  auto on_worker = rt->spawn([until_cancelled]() -> Task<void> {
    until_cancelled();
    co_return;
  });
  while (running < 3) std::this_thread::sleep_for(1ms);
  rt->shutdown();
  EXPECT_EQ(finished, 3);
  EXPECT_NE(flag_value(cancelled), 0u);
  EXPECT_TRUE(first.wait().has_value());
  EXPECT_EQ(rt->spawn_blocking([] { return 1; }).wait().error().kind, JoinError::Kind::Cancelled);
}

// Blocking work that outlives its runtime (a JavaScript environment that
// ended mid-call) still completes what waits on it: a task awaiting its join
// is ended by the shut-down and reports Cancelled, and a task waiting for a
// permit the late job gives back is never run on the freed scheduler.
TEST(Runtime, BlockingWorkEndingAfterItsRuntimeTouchesNothingOfIt) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  base::rt::Semaphore permits(1);
  auto held = std::make_shared<base::rt::Permit>();
  auto rt = make_runtime(2, 2);
  auto slow = rt->spawn_blocking([&] {
    ++started;
    while (!release) std::this_thread::sleep_for(1ms);
    return 7;
  });
  auto holder = rt->spawn([&, held]() -> Task<void> {
    auto op = permits.acquire();
    *held = co_await std::move(op);
  });
  ASSERT_TRUE(holder.wait().has_value());
  auto joining = rt->spawn([slow]() -> Task<int> {
    auto op = slow.join();
    auto r = co_await std::move(op);
    co_return r ? *r : -1;
  });
  std::atomic<bool> asked{false};
  auto waiting = rt->spawn([&]() -> Task<void> {
    asked = true;
    auto op = permits.acquire();
    auto permit = co_await std::move(op);
  });
  while (started < 1 || !asked || permits.waiting() < 1) std::this_thread::sleep_for(1ms);
  rt->shutdown();
  EXPECT_TRUE(joining.is_finished());
  EXPECT_EQ(joining.wait().error().kind, JoinError::Kind::Cancelled);
  rt.reset();
  // The runtime's scheduler is gone; the job ends and the permit goes back.
  release = true;
  EXPECT_EQ(slow.wait().value(), 7);
  held->release();
  EXPECT_EQ(permits.waiting(), 0u);
}

TEST(Runtime, AvailableParallelismHonoursAffinity) {
  std::size_t n = base::rt::available_parallelism();
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, static_cast<std::size_t>(CPU_COUNT(&set)));
}

// A static object that records its own end.
struct Canary {
  std::atomic<bool> alive{true};
  ~Canary() { alive = false; }
};
Canary& canary() {
  static Canary c;
  return c;
}

// Whether a thread of this process has the name `name`.
bool thread_named(const std::string& name) { return thread_names().contains(name); }

// A host whose runtime's workers keep running handlers that use a static
// made after the exit stop was armed: exit destroys that static first among
// the exit handlers, and a handler that saw it gone ends the host with 3.
// An exit handler made before the static (so run after its destruction)
// waits until the workers are gone or a handler saw it gone.
void exit_while_handlers_use_a_static() {
  base::rt::stop_runtimes_at_exit();
  static std::atomic<bool> saw_it_gone{false};
  std::atexit([] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!saw_it_gone && thread_named("exit-stop-rt") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  });
  canary();
  auto rt = Runtime::build({.worker_threads = 2, .max_blocking_threads = 1, .thread_name = "exit-stop-rt"}).value();
  std::atomic<int> running{0};
  for (int i = 0; i < 2; ++i) {
    rt->spawn([&running]() -> Task<void> {
      ++running;
      for (;;) {
        if (!canary().alive) {
          saw_it_gone = true;
          std::_Exit(3);
        }
        auto ex = co_await asio::this_coro::executor;
        auto yield = asio::post(ex, asio::use_awaitable);
        co_await std::move(yield);
      }
    });
  }
  while (running < 2) std::this_thread::sleep_for(1ms);
  std::exit(0);  // the runtime is never shut down
}

TEST(RuntimeDeathTest, ExitStopsTheWorkersBeforeStaticsAreDestroyed) {
  EXPECT_EXIT(exit_while_handlers_use_a_static(), testing::ExitedWithCode(0), "");
}

// What a host left running when it called exit: a blocking job that ends only
// when let go, one queued behind it, and a task awaiting the first.
struct LeftAtExit {
  std::shared_ptr<Runtime> rt;
  base::rt::JoinHandle<int> running, queued, joining;
  std::atomic<bool> started{false}, joining_started{false}, queued_ran{false}, release{false};
};
LeftAtExit& left_at_exit() {
  static auto* left = new LeftAtExit();  // read by an exit handler
  return *left;
}

// The exit stop (first in exit) drops the queued job, so it never starts
// while exit destroys what it may use; a shut-down after it (a runtime's
// owner ending late in exit) still withdraws the join its task waits on, so
// that the running job, ending after the runtime is gone, completes nothing
// on the freed scheduler. The exit handler reports what it saw as the exit
// code.
void exit_with_blocking_work_left() {
  base::rt::stop_runtimes_at_exit();
  std::atexit([] {
    auto& left = left_at_exit();
    int code = 0;
    if (!left.queued.is_finished() || left.queued.wait().has_value()) code = 4;
    left.rt->shutdown();
    if (code == 0 && !left.joining.is_finished()) code = 5;
    left.rt.reset();
    left.release = true;
    if (code == 0 && left.running.wait().value_or(-1) != 7) code = 6;
    if (code == 0 && left.queued_ran) code = 7;
    std::_Exit(code);
  });
  auto& left = left_at_exit();
  left.rt = Runtime::build({.worker_threads = 1, .max_blocking_threads = 1, .thread_name = "exit-pool-rt"}).value();
  left.running = left.rt->spawn_blocking([&left] {
    left.started = true;
    while (!left.release) std::this_thread::sleep_for(1ms);
    return 7;
  });
  left.queued = left.rt->spawn_blocking([&left] {
    left.queued_ran = true;
    return 1;
  });
  left.joining = left.rt->spawn([&left, running = left.running]() -> Task<int> {
    left.joining_started = true;
    auto op = running.join();
    auto r = co_await std::move(op);
    co_return r ? *r : -1;
  });
  while (!left.started || !left.joining_started) std::this_thread::sleep_for(1ms);
  std::exit(0);  // the runtime is never shut down before exit
}

TEST(RuntimeDeathTest, ExitStopDropsQueuedBlockingJobsAndLeavesShutdownItsWithdrawals) {
  EXPECT_EXIT(exit_with_blocking_work_left(), testing::ExitedWithCode(0), "");
}

// A pool gets what it asks for up to the one cap every runtime has, and
// that cap is what a caller asking for the most is given.
TEST(Runtime, BlockingPoolCapIsTheAllowedMost) {
  const std::size_t most = base::rt::max_blocking_threads_allowed();
  EXPECT_GE(most, base::rt::available_parallelism());
  for (std::size_t asked : {std::size_t{1}, most, most + 1, std::size_t{512}}) {
    SCOPED_TRACE(asked);
    auto rt = Runtime::build({.worker_threads = 1, .max_blocking_threads = asked}).value();
    EXPECT_EQ(rt->max_blocking_threads(), std::min(asked, most));
  }
}
