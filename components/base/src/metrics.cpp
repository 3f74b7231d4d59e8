#include "base/metrics.hpp"

#include <atomic>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

namespace base::metrics {
namespace {

std::mutex& slot_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<Recorder>& slot() {
  static auto* s = new std::shared_ptr<Recorder>();  // lives for the process
  return *s;
}

// What every registration returns: the metric's identity and where to send.
struct MetricHandle {
  std::string name;
  std::map<std::string, std::string> labels;  // last value of a repeated key wins
  std::shared_ptr<JsonRecorder::Send> send;

  MetricHandle(const Key& key, std::shared_ptr<JsonRecorder::Send> s) : name(key.name), send(std::move(s)) {
    for (const auto& [k, v] : key.labels) labels[k] = v;
  }
  void emit(std::string_view kind, double value) const {
    if (send && *send) (*send)(metric_record(kind, name, labels, value));
  }
};

struct JsonCounter final : CounterFn, MetricHandle {
  using MetricHandle::MetricHandle;
  void increment(std::uint64_t n) override { emit("counter", static_cast<double>(n)); }
  void absolute(std::uint64_t n) override { emit("counter_absolute", static_cast<double>(n)); }
};

struct JsonGauge final : GaugeFn, MetricHandle {
  using MetricHandle::MetricHandle;
  void increment(double x) override { emit("gauge", x); }
  void decrement(double x) override { emit("gauge", -x); }
  void set(double x) override { emit("gauge", x); }
};

struct JsonHistogram final : HistogramFn, MetricHandle {
  using MetricHandle::MetricHandle;
  void record(double x) override { emit("distribution", x); }
  void record_many(double x, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) emit("distribution", x);
  }
};

}  // namespace

bool set_global_recorder(std::shared_ptr<Recorder> recorder) {
  std::lock_guard lock(slot_mutex());
  if (slot() || !recorder) return false;
  slot() = std::move(recorder);
  return true;
}

std::shared_ptr<Recorder> global_recorder() {
  std::lock_guard lock(slot_mutex());
  return slot();
}

Counter counter(std::string_view name, Labels labels) {
  auto r = global_recorder();
  if (!r) return {};
  return Counter(r->register_counter(Key{std::string(name), std::move(labels)}));
}

Gauge gauge(std::string_view name, Labels labels) {
  auto r = global_recorder();
  if (!r) return {};
  return Gauge(r->register_gauge(Key{std::string(name), std::move(labels)}));
}

Histogram histogram(std::string_view name, Labels labels) {
  auto r = global_recorder();
  if (!r) return {};
  return Histogram(r->register_histogram(Key{std::string(name), std::move(labels)}));
}

std::string metric_record(std::string_view kind, std::string_view name,
                          const std::map<std::string, std::string>& tags, double value) {
  // nlohmann's default object is ordered by key, which gives the ascending
  // key order the records promise.
  nlohmann::json record = nlohmann::json::object();
  record["type"] = kind;
  record["name"] = name;
  record["value"] = std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
  nlohmann::json t = nlohmann::json::object();
  for (const auto& [k, v] : tags) t[k] = v;
  record["tags"] = std::move(t);
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<CounterFn> JsonRecorder::register_counter(const Key& key) {
  return std::make_shared<JsonCounter>(key, send_);
}
std::shared_ptr<GaugeFn> JsonRecorder::register_gauge(const Key& key) {
  return std::make_shared<JsonGauge>(key, send_);
}
std::shared_ptr<HistogramFn> JsonRecorder::register_histogram(const Key& key) {
  return std::make_shared<JsonHistogram>(key, send_);
}

}  // namespace base::metrics
