#include "base/job_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.hpp"

using namespace std::chrono_literals;
using base::rt::JobLane;
using base::rt::JoinError;
using base::rt::JoinHandle;
using base::rt::Runtime;
using base::rt::Task;

namespace {

std::shared_ptr<Runtime> make_runtime(std::size_t blocking) {
  return Runtime::build({.worker_threads = 2, .max_blocking_threads = blocking}).value();
}

// Jobs that wait until the test opens the gate.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 1min;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(JobLane, AFullLaneQueuesItsJobsInOrderWhileOtherLanesRun) {
  auto rt = make_runtime(4);
  auto stuck = JobLane::make(2);
  auto other = JobLane::make(2);
  Gate gate;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> at_once{0}, peak{0};
  std::vector<JoinHandle<void>> jobs;
  {
    JobLane::Enter in(stuck.get());
    for (int i = 0; i < 6; ++i) {
      jobs.push_back(rt->spawn_blocking([&, i] {
        {
          std::lock_guard lock(order_mutex);
          order.push_back(i);
        }
        int now = ++at_once;
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        gate.pass();
        --at_once;
      }));
    }
  }
  ASSERT_TRUE(eventually([&] { return stuck->running() == 2 && at_once == 2; }));
  EXPECT_EQ(stuck->waiting(), 4u);

  // Another lane's jobs, spawned by a task that carries the lane, and jobs
  // in no lane find the pool's other threads.
  auto carried = [&] {
    JobLane::Enter in(other.get());
    return rt->spawn([&]() -> Task<bool> {
      EXPECT_EQ(JobLane::current(), other.get());
      auto job = rt->spawn_blocking([] { return JobLane::current() == nullptr; });
      auto joined = co_await job.join();
      EXPECT_EQ(JobLane::current(), other.get());
      co_return joined.value();
    });
  }();
  EXPECT_TRUE(carried.wait().value()) << "a blocking job ran with a lane current";
  EXPECT_EQ(rt->spawn_blocking([] { return 7; }).wait().value(), 7);
  EXPECT_EQ(stuck->running(), 2u);

  gate.open();
  for (auto& job : jobs) EXPECT_TRUE(job.wait().has_value());
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(order.size(), 6u);
  EXPECT_TRUE(eventually([&] { return stuck->running() == 0; }));
}

TEST(JobLane, ALaneOfOneRunsItsJobsOneAtATimeAsTheyCame) {
  auto rt = make_runtime(4);
  auto lane = JobLane::make(1);
  std::vector<int> order;  // written by one job at a time
  std::atomic<int> at_once{0};
  bool overlapped = false;
  std::vector<JoinHandle<void>> jobs;
  JobLane::Enter in(lane.get());
  for (int i = 0; i < 20; ++i) {
    jobs.push_back(rt->spawn_blocking([&, i] {
      if (++at_once > 1) overlapped = true;
      order.push_back(i);
      --at_once;
    }));
  }
  for (auto& job : jobs) EXPECT_TRUE(job.wait().has_value());
  EXPECT_FALSE(overlapped);
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// A job that waits for one it spawned itself never waits behind itself,
// however narrow its lane.
TEST(JobLane, NestedBlockingJobsDoNotWaitForTheirOwnLane) {
  auto rt = make_runtime(4);
  auto lane = JobLane::make(1);
  JobLane::Enter in(lane.get());
  auto outer = rt->spawn_blocking([&] {
    auto inner = Runtime::current()->spawn_blocking([] { return 5; });
    return inner.wait().value() + 1;
  });
  EXPECT_EQ(outer.wait().value(), 6);
}

// Jobs still waiting when their runtime shuts down report Cancelled as
// places free up, and the lane serves the next runtime in full.
TEST(JobLane, JobsOfAShutDownRuntimeAreCancelledAndGiveTheirPlacesBack) {
  auto lane = JobLane::make(1);
  Gate gate;
  auto first = make_runtime(2);
  JoinHandle<void> running, waiting;
  std::atomic<bool> entered{false};
  {
    JobLane::Enter in(lane.get());
    running = first->spawn_blocking([&] {
      entered = true;
      gate.pass();
    });
    waiting = first->spawn_blocking([] {});
  }
  ASSERT_TRUE(eventually([&] { return entered && lane->waiting() == 1; }));
  first->shutdown();
  gate.open();
  EXPECT_TRUE(running.wait().has_value());
  EXPECT_EQ(waiting.wait().error().kind, JoinError::Kind::Cancelled);
  EXPECT_TRUE(eventually([&] { return lane->running() == 0 && lane->waiting() == 0; }));

  auto second = make_runtime(2);
  JobLane::Enter in(lane.get());
  EXPECT_EQ(second->spawn_blocking([] { return 3; }).wait().value(), 3);
  EXPECT_EQ(second->spawn_blocking([] { return 4; }).wait().value(), 4);
}

TEST(JobLane, TheBlockingPoolNeverHoldsMoreThanFourThreadsPerProcessor) {
  const std::size_t cpus = std::max<std::size_t>(base::rt::available_parallelism(), 1);
  EXPECT_EQ(make_runtime(100000)->max_blocking_threads(), 4 * cpus);
  EXPECT_EQ(make_runtime(3)->max_blocking_threads(), std::min<std::size_t>(3, 4 * cpus));
  EXPECT_EQ(JobLane::make()->width(), cpus);
}

}  // namespace
