// Log and metric capture for tests.
//
// `LogCapture` is a dispatcher that keeps every event of every target; make
// it a thread's default (or hand it to code that installs it on its own
// threads). `MetricCapture` is a recorder that keeps every update; install it
// with `install()`, which works once per test process (gtest_discover_tests
// runs each test in a process of its own).
//
// Thread safety: both may be fed from any thread; readers get copies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log_dispatch.hpp"
#include "base/metrics.hpp"

namespace test_support {

class LogCapture final : public base::log::Dispatcher {
 public:
  struct Event {
    base::log::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;
  };

  std::uint8_t max_level() const override { return static_cast<std::uint8_t>(base::log::Level::Trace); }
  bool enabled(base::log::Level, std::string_view, base::log::SpanStack) const override { return true; }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return false; }
  void on_event(const base::log::EventView& e, base::log::SpanStack) override {
    Event event{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) event.fields[std::string(f.name)] = base::log::render_value(f.value);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  void on_span_new(const base::log::SpanData&, base::log::SpanStack) override {}
  void on_span_close(const base::log::SpanData&, base::log::SpanStack, std::chrono::nanoseconds,
                     std::chrono::nanoseconds) override {}

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events whose message is `message`.
  std::vector<Event> with_message(std::string_view message) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.message == message) out.push_back(std::move(e));
    return out;
  }
  std::size_t count(std::string_view message) const { return with_message(message).size(); }
  // Waits up to `limit` for an event with `message`.
  bool wait_for(std::string_view message, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(message) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A capture that is the calling thread's dispatcher while it lives.
struct ScopedLogCapture {
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  base::log::DefaultGuard guard{capture};
};

class MetricCapture final : public base::metrics::Recorder {
 public:
  struct Update {
    std::string kind;  // "counter", "gauge", "histogram"
    std::string name;
    base::metrics::Labels labels;
    double value;
  };

  // Installs a capture as the process-wide recorder; skips the test when
  // another one is installed already.
  static std::shared_ptr<MetricCapture> install() {
    auto capture = std::make_shared<MetricCapture>();
    if (!base::metrics::set_global_recorder(capture)) {
      ADD_FAILURE() << "a metrics recorder is installed already";
      return nullptr;
    }
    return capture;
  }

  std::vector<Update> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  std::vector<Update> of(std::string_view name) const {
    std::vector<Update> out;
    for (auto& u : updates())
      if (u.name == name) out.push_back(std::move(u));
    return out;
  }
  // The sum of a counter's increments.
  double total(std::string_view name) const {
    double sum = 0;
    for (const auto& u : of(name)) sum += u.value;
    return sum;
  }
  std::optional<double> last(std::string_view name) const {
    auto all = of(name);
    if (all.empty()) return std::nullopt;
    return all.back().value;
  }

  void describe_counter(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  void describe_gauge(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  void describe_histogram(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  std::shared_ptr<base::metrics::CounterFn> register_counter(const base::metrics::Key& key) override {
    return std::make_shared<Handle>(this, "counter", key);
  }
  std::shared_ptr<base::metrics::GaugeFn> register_gauge(const base::metrics::Key& key) override {
    return std::make_shared<Handle>(this, "gauge", key);
  }
  std::shared_ptr<base::metrics::HistogramFn> register_histogram(const base::metrics::Key& key) override {
    return std::make_shared<Handle>(this, "histogram", key);
  }

 private:
  struct Handle final : base::metrics::CounterFn, base::metrics::GaugeFn, base::metrics::HistogramFn {
    MetricCapture* owner;
    std::string kind;
    base::metrics::Key key;
    Handle(MetricCapture* o, std::string k, base::metrics::Key ky) : owner(o), kind(std::move(k)), key(std::move(ky)) {}
    void push(double x) {
      std::lock_guard lock(owner->mutex_);
      owner->updates_.push_back({kind, key.name, key.labels, x});
    }
    void increment(std::uint64_t n) override { push(static_cast<double>(n)); }
    void absolute(std::uint64_t n) override { push(static_cast<double>(n)); }
    void increment(double x) override { push(x); }
    void decrement(double x) override { push(-x); }
    void set(double x) override { push(x); }
    void record(double x) override { push(x); }
    void record_many(double x, std::size_t) override { push(x); }
  };

  mutable std::mutex mutex_;
  std::vector<Update> updates_;
};

}  // namespace test_support
