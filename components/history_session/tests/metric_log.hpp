// The process-wide metrics recorder of this test binary: every update as one
// line "kind name{label=value} value".
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/metrics.hpp"

namespace history_session::testing {

class MetricLog final : public base::metrics::Recorder {
 public:
  // The one installed log (installed on first use).
  static MetricLog& installed() {
    static std::shared_ptr<MetricLog> log = [] {
      auto l = std::make_shared<MetricLog>();
      base::metrics::set_global_recorder(l);
      return l;
    }();
    return *log;
  }

  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

  void describe_counter(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  void describe_gauge(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  void describe_histogram(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  std::shared_ptr<base::metrics::CounterFn> register_counter(const base::metrics::Key& key) override {
    return std::make_shared<Fn>(this, "counter", key);
  }
  std::shared_ptr<base::metrics::GaugeFn> register_gauge(const base::metrics::Key&) override { return nullptr; }
  std::shared_ptr<base::metrics::HistogramFn> register_histogram(const base::metrics::Key& key) override {
    return std::make_shared<Fn>(this, "histogram", key);
  }

 private:
  struct Fn final : base::metrics::CounterFn, base::metrics::HistogramFn {
    Fn(MetricLog* l, std::string kind, const base::metrics::Key& key) : log(l) {
      std::string labels;
      for (const auto& [k, v] : key.labels) labels += (labels.empty() ? "" : ",") + k + "=" + v;
      prefix = kind + " " + key.name + (labels.empty() ? "" : "{" + labels + "}");
    }
    void increment(std::uint64_t n) override { log->add(fmt::format("{} +{}", prefix, n)); }
    void absolute(std::uint64_t n) override { log->add(fmt::format("{} ={}", prefix, n)); }
    void record(double x) override { log->add(fmt::format("{} {}", prefix, x)); }
    void record_many(double x, std::size_t) override { record(x); }
    MetricLog* log;
    std::string prefix;
  };
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace history_session::testing
