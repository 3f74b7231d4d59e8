// Scratch directories, shell commands and log capture for the store's tests.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log_dispatch.hpp"
#include "base/metrics.hpp"
#include "test_support/scratch.hpp"

namespace snapvault::test {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;
using CommandResult = test_support::ShellResult;
inline constexpr auto& quote = test_support::shell_quote;
inline constexpr auto& trim = test_support::trimmed;

// Runs `command` with sh, capturing standard output (standard error too when
// `merge_stderr`).
inline CommandResult sh(const std::string& command, bool merge_stderr = false) {
  return test_support::run_shell(merge_stderr ? command + " 2>&1" : command);
}

inline std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Records the events of one target.
class CapturingDispatcher final : public base::log::Dispatcher {
 public:
  struct Event {
    base::log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };

  explicit CapturingDispatcher(std::string target) : target_(std::move(target)) {}

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::uint8_t max_level() const override { return static_cast<std::uint8_t>(base::log::Level::Trace); }
  bool enabled(base::log::Level, std::string_view target, base::log::SpanStack) const override {
    return target == target_;
  }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return false; }
  void on_event(const base::log::EventView& event, base::log::SpanStack) override {
    Event e{event.level, std::string(event.message), {}};
    for (const auto& f : event.fields) e.fields[std::string(f.name)] = base::log::render_value(f.value);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  void on_span_new(const base::log::SpanData&, base::log::SpanStack) override {}
  void on_span_close(const base::log::SpanData&, base::log::SpanStack, std::chrono::nanoseconds,
                     std::chrono::nanoseconds) override {}

 private:
  std::string target_;
  std::mutex mutex_;
  std::vector<Event> events_;
};


// Keeps the fields of the spans it saw, as they were when closed.
class SpanRecorder final : public base::log::Dispatcher {
 public:
  std::map<std::string, std::map<std::string, std::string>> closed;
  std::uint8_t max_level() const override { return 5; }
  bool enabled(base::log::Level, std::string_view, base::log::SpanStack) const override { return false; }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return true; }
  void on_event(const base::log::EventView&, base::log::SpanStack) override {}
  void on_span_new(const base::log::SpanData&, base::log::SpanStack) override {}
  void on_span_close(const base::log::SpanData& span, base::log::SpanStack, std::chrono::nanoseconds,
                     std::chrono::nanoseconds) override {
    for (const auto& f : span.fields) closed[span.name][f.name] = f.value;
  }
};

// Keeps every metric update; install with base::metrics::set_global_recorder.
class MetricLog final : public base::metrics::Recorder {
 public:
  struct Sample {
    std::string name;
    base::metrics::Labels labels;
    double value;
  };
  std::mutex mutex;
  std::vector<Sample> samples;

  struct Fn final : base::metrics::CounterFn, base::metrics::HistogramFn {
    MetricLog* log;
    base::metrics::Key key;
    Fn(MetricLog* l, base::metrics::Key k) : log(l), key(std::move(k)) {}
    void push(double x) {
      std::lock_guard lock(log->mutex);
      log->samples.push_back({key.name, key.labels, x});
    }
    void increment(std::uint64_t n) override { push(static_cast<double>(n)); }
    void absolute(std::uint64_t n) override { push(static_cast<double>(n)); }
    void record(double x) override { push(x); }
    void record_many(double x, std::size_t) override { push(x); }
  };
  void describe_counter(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  void describe_gauge(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  void describe_histogram(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  std::shared_ptr<base::metrics::CounterFn> register_counter(const base::metrics::Key& key) override {
    return std::make_shared<Fn>(this, key);
  }
  std::shared_ptr<base::metrics::GaugeFn> register_gauge(const base::metrics::Key&) override { return nullptr; }
  std::shared_ptr<base::metrics::HistogramFn> register_histogram(const base::metrics::Key& key) override {
    return std::make_shared<Fn>(this, key);
  }
};

// The environment git and the code under test read the user's git files
// from: a scratch home (with ".config/git"), no system files; the previous
// one comes back at the end of the scope.
class ScratchHome {
 public:
  explicit ScratchHome(const fs::path& home) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_ATTR_NOSYSTEM", "GIT_CONFIG_NOSYSTEM"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    fs::create_directories(home / ".config/git");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("GIT_ATTR_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  ~ScratchHome() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace snapvault::test
