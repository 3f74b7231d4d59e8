#include <gtest/gtest.h>

#include <thread>

#include "codebase_snapshot_budget/budget.hpp"
#include "codebase_snapshot_budget/monitor.hpp"
#include "fake_probe.hpp"
#include "test_support/capture.hpp"

namespace codebase_snapshot_budget {
namespace {

using namespace std::chrono_literals;
using test::FakeProbe;
using test::Figures;
constexpr std::uint64_t GiB = kGiB;

constexpr const char* kPausing = "Snapshot storage now exceeds operational budget; pausing operations";
constexpr const char* kResuming = "Snapshot storage back within operational budget; resuming operations";
constexpr const char* kExiting = "Storage budget monitor thread exiting";

TEST(StorageBudgetState, CallbackOncePerChangeOfWithin) {
  StorageBudgetState state(StorageBudgetStatus::Within);
  int calls = 0;
  state.set_status_callback([&] { ++calls; });
  using S = StorageBudgetStatus;
  struct Step {
    S status;
    bool paused;
    int calls;
  };
  const Step steps[] = {
      {S::Within, false, 0},  {S::Exceeded, true, 1}, {S::Exceeded, true, 1}, {S::Unknown, true, 1},
      {S::Within, false, 2},  {S::Unknown, false, 3}, {S::Exceeded, true, 3}, {S::Within, false, 4},
  };
  for (const auto& step : steps) {
    state.set_status(step.status);
    EXPECT_EQ(state.status(), step.status);
    EXPECT_EQ(state.paused(), step.paused);
    EXPECT_EQ(calls, step.calls);
  }
  state.set_status_callback({});
  state.set_status(S::Exceeded);
  EXPECT_EQ(calls, 4);
}

// Runs the monitor's body on a thread of the test with a short period, and
// waits for the probe to have been read `checks` more times.
struct MonitorRun {
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>(Figures{.usage = GiB});
  std::shared_ptr<StorageBudgetState> state = std::make_shared<StorageBudgetState>(StorageBudgetStatus::Within);
  std::shared_ptr<test_support::LogCapture> log = std::make_shared<test_support::LogCapture>();
  std::optional<base::chan::Sender<std::monostate>> stop;
  std::thread thread;

  MonitorRun() {
    auto [tx, rx] = base::chan::rendezvous<std::monostate>();
    stop.emplace(std::move(tx));
    MonitorSettings settings{"/store", state, log, probe, 1ms};
    thread = std::thread([settings, rx = std::move(rx)]() mutable { storage_budget_monitor(settings, std::move(rx)); });
  }
  ~MonitorRun() {
    stop.reset();
    if (thread.joinable()) thread.join();
  }
  // Sets the figures and waits until two more checks have seen them.
  void settle(Figures figures) {
    probe->set(figures);
    const int target = probe->checks() + 2;
    while (probe->checks() < target) std::this_thread::sleep_for(1ms);
  }
};

TEST(StorageBudgetMonitor, LogsCountsAndCallsBackOncePerChange) {
  auto metrics = test_support::MetricCapture::install();
  ASSERT_TRUE(metrics);
  MonitorRun run;
  std::atomic<int> callbacks = 0;
  run.state->set_status_callback([&] { ++callbacks; });

  run.settle({.usage = GiB});
  EXPECT_FALSE(run.state->paused());
  // 3 GiB on a disk with 1 GiB free: budget 0, paused.
  run.settle({.available = GiB, .usage = 3 * GiB});
  run.settle({.available = GiB, .usage = 3 * GiB + 1});
  EXPECT_TRUE(run.state->paused());
  EXPECT_EQ(run.state->status(), StorageBudgetStatus::Exceeded);
  // A failing check keeps the pause.
  run.settle({.usage = std::nullopt});
  EXPECT_TRUE(run.state->paused());
  EXPECT_EQ(run.state->status(), StorageBudgetStatus::Unknown);
  // A missing store is within budget: the pause ends.
  run.settle({.exists = false});
  EXPECT_FALSE(run.state->paused());
  run.stop.reset();
  run.thread.join();

  EXPECT_EQ(metrics->total("codebase_snapshot.client.storage_budget.operational_exceeded"), 1);
  EXPECT_EQ(run.log->count(kPausing), 1u);
  EXPECT_EQ(run.log->count(kResuming), 1u);
  // Within -> Exceeded, Exceeded -> Unknown (neither is Within: no call), Unknown -> Within.
  EXPECT_EQ(callbacks.load(), 2);
  auto checks = run.log->with_message("Storage budget periodic check");
  ASSERT_FALSE(checks.empty());
  bool saw_infinite = false;
  for (auto& c : checks) {
    EXPECT_EQ(c.target, "codebase_snapshot::manager");
    if (c.fields["ratio"] == "inf") saw_infinite = c.fields["exceeded"] == "true" && c.fields["budget_bytes"] == "0";
  }
  EXPECT_TRUE(saw_infinite);
  EXPECT_GE(metrics->total("codebase_snapshot.client.storage_budget.check_error"), 1);
  EXPECT_EQ(run.log->count(kExiting), 1u);
}

TEST(StorageBudgetMonitor, EndsAtOnceWhenItsOwnerGoes) {
  auto log = std::make_shared<test_support::LogCapture>();
  auto probe = std::make_shared<FakeProbe>();
  auto state = std::make_shared<StorageBudgetState>(StorageBudgetStatus::Within);
  auto started = StorageBudgetMonitor::start({"/store", state, log, probe, kMonitorPeriod});
  ASSERT_TRUE(started);
  auto monitor = std::make_unique<StorageBudgetMonitor>(std::move(*started));
  std::this_thread::sleep_for(20ms);
  const auto dropped = std::chrono::steady_clock::now();
  monitor.reset();
  ASSERT_TRUE(log->wait_for(kExiting, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);
  EXPECT_EQ(probe->checks(), 0);  // the first check is one period away
  auto exit = log->with_message(kExiting);
  EXPECT_EQ(exit[0].level, base::log::Level::Trace);
}

}  // namespace
}  // namespace codebase_snapshot_budget
