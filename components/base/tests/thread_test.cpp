#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log_dispatch.hpp"
#include "base/thread.hpp"

namespace {

// Keeps the messages and "panic" fields of the events it sees.
class Events final : public base::log::Dispatcher {
 public:
  std::mutex mutex;
  std::vector<std::string> seen;
  std::uint8_t max_level() const override { return 5; }
  bool enabled(base::log::Level, std::string_view, base::log::SpanStack) const override { return true; }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return false; }
  void on_event(const base::log::EventView& e, base::log::SpanStack) override {
    std::string line(e.message);
    for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + base::log::render_value(f.value);
    std::lock_guard lock(mutex);
    seen.push_back(line);
  }
  void on_span_new(const base::log::SpanData&, base::log::SpanStack) override {}
  void on_span_close(const base::log::SpanData&, base::log::SpanStack, std::chrono::nanoseconds,
                     std::chrono::nanoseconds) override {}
};

TEST(SpawnThread, NamesTheThreadAndContainsItsFailures) {
  auto events = std::make_shared<Events>();
  std::string name;
  auto thread = base::spawn_thread("storage-budget-monitor", [&] {
    base::log::DefaultGuard guard(events);
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    base::panic("broken invariant");
  });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(name, "storage-budget-");  // Linux keeps 15 bytes
  // The guard is gone by the time the failure is logged: the event goes to
  // the process-wide dispatcher, of which this test installs none.
  EXPECT_TRUE(events->seen.empty());

  ASSERT_TRUE(base::log::set_global_default(events));
  auto failing = base::spawn_thread("t", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(failing);
  failing->join();
  ASSERT_EQ(events->seen.size(), 1u);
  EXPECT_EQ(events->seen[0], "thread ended by an uncaught failure thread=t panic=boom");
}

}  // namespace
