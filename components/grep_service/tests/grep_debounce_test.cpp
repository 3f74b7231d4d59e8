#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "grep_test_support.hpp"
#include "grep_service/grep_debounce.hpp"

namespace varno {
namespace {

using namespace std::chrono_literals;
using testing::RecordingEvents;

using Clock = std::chrono::steady_clock;

// Polls `done` until it holds (false after a minute).
template <typename Done>
bool eventually(Done done) {
  const auto deadline = Clock::now() + 60s;
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return done();
}

struct Debounced {
  std::shared_ptr<DebounceChannel> channel = std::make_shared<DebounceChannel>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::atomic<int> refreshes{0};
  std::atomic<Clock::time_point> first_refresh{};
  std::optional<RefreshDebounceTask> task;

  explicit Debounced(std::chrono::milliseconds quiet) {
    task.emplace(channel, events, [this] {
      if (refreshes++ == 0) first_refresh = Clock::now();
    }, quiet);
  }
  // Once the task has taken a signal and waits out the quiet period.
  bool debouncing() const {
    const auto traces = events->traces();
    return std::find(traces.begin(), traces.end(), "pending documents detected; starting to debounce") != traces.end();
  }
};

TEST(GrepDebounce, ABurstOfSignalsGivesOneRefreshAfterTheQuietPeriod) {
  constexpr auto kQuiet = 300ms;
  Debounced d(kQuiet);
  Clock::time_point last_signal;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    last_signal = Clock::now();
    d.channel->try_send(static_cast<std::uint64_t>(60 + i));
  }
  ASSERT_TRUE(eventually([&] { return d.refreshes.load() == 1; }));
  EXPECT_GE(d.first_refresh.load() - last_signal, kQuiet);  // not before the quiet period of the last signal
  std::this_thread::sleep_for(2 * kQuiet);                  // room for a wrong second refresh
  EXPECT_EQ(d.refreshes.load(), 1);
  EXPECT_EQ(d.events->traces(), (std::vector<std::string>{"pending documents detected; starting to debounce",
                                                          "performing index refresh"}));
  d.channel->try_send(1);
  EXPECT_TRUE(eventually([&] { return d.refreshes.load() == 2; }));
}

TEST(GrepDebounce, CancelOrCloseDuringTheQuietPeriodNeverRefreshes) {
  {
    Debounced d(300ms);
    d.channel->try_send(1);
    ASSERT_TRUE(eventually([&] { return d.debouncing(); }));
    d.task->cancel();  // joins the task: nothing can follow
    EXPECT_EQ(d.refreshes.load(), 0);
  }
  {
    Debounced d(300ms);
    d.channel->try_send(1);
    ASSERT_TRUE(eventually([&] { return d.debouncing(); }));
    d.channel->close();
    std::this_thread::sleep_for(600ms);  // past the quiet period
    EXPECT_EQ(d.refreshes.load(), 0);
    EXPECT_FALSE(d.channel->try_send(2));
  }
}

TEST(GrepDebounce, AFailedRefreshKeepsTheTaskRunning) {
  auto channel = std::make_shared<DebounceChannel>();
  auto events = std::make_shared<RecordingEvents>();
  std::atomic<int> calls{0};
  RefreshDebounceTask task(channel, events, [&] {
    if (++calls == 1) throw std::runtime_error("refresh failed");
  }, 20ms);
  channel->try_send(1);
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  channel->try_send(2);
  EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
}

TEST(GrepDebounce, ATaskDestroyedByItsOwnRefreshLeavesTheHostRunning) {
  auto channel = std::make_shared<DebounceChannel>();
  auto events = std::make_shared<RecordingEvents>();
  std::atomic<bool> done{false};
  auto task = std::make_shared<std::unique_ptr<RefreshDebounceTask>>();
  *task = std::make_unique<RefreshDebounceTask>(channel, events, [task, &done] {
    task->reset();
    done = true;
  }, 10ms);
  channel->try_send(1);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(GrepDebounce, ChannelHoldsOneSignal) {
  DebounceChannel channel;
  EXPECT_TRUE(channel.try_send(1));
  EXPECT_FALSE(channel.try_send(2));
  std::uint64_t pending = 0;
  std::stop_source stop;
  EXPECT_EQ(channel.receive(stop.get_token(), std::nullopt, pending), DebounceChannel::Received::Signal);
  EXPECT_EQ(pending, 1u);
  EXPECT_EQ(channel.receive(stop.get_token(), std::chrono::steady_clock::now() + 10ms, pending),
            DebounceChannel::Received::TimedOut);
  stop.request_stop();
  EXPECT_EQ(channel.receive(stop.get_token(), std::nullopt, pending), DebounceChannel::Received::Stopped);
}

TEST(GrepListeners, RefusedListenersAreDroppedOthersStillCalled) {
  ListenerRegistry registry;
  std::vector<std::string> first, third;
  const auto a = registry.add([&](const std::string& root) {
    first.push_back(root);
    return true;
  });
  const auto b = registry.add([](const std::string&) { return false; });
  const auto c = registry.add([&](const std::string& root) {
    third.push_back(root);
    return true;
  });
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  registry.notify("/w");
  EXPECT_EQ(registry.size(), 2u);
  registry.remove(c);
  registry.remove(999);  // unknown ids are ignored
  registry.notify("/v");
  EXPECT_EQ(first, (std::vector<std::string>{"/w", "/v"}));
  EXPECT_EQ(third, (std::vector<std::string>{"/w"}));
  registry.clear();
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace varno
