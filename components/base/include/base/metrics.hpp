// Metrics facade: gauges, counters and histograms registered by name and
// labels, delivered to one process-wide recorder.
//
// The recorder slot is set at most once; the first installation wins and later
// ones are dropped. Until a recorder is installed, every handle does nothing.
// Typical use, at the point of measurement:
//   base::metrics::counter("codebase_snapshot.client.x", {{"outcome", "ok"}}).increment(1);
//
// Thread safety: everything here may be called from any thread; recorders and
// their handles must be thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Key {
  std::string name;
  Labels labels;
};

class CounterFn {
 public:
  virtual ~CounterFn() = default;
  virtual void increment(std::uint64_t n) = 0;
  virtual void absolute(std::uint64_t n) = 0;
};

class GaugeFn {
 public:
  virtual ~GaugeFn() = default;
  virtual void increment(double x) = 0;
  virtual void decrement(double x) = 0;
  virtual void set(double x) = 0;
};

class HistogramFn {
 public:
  virtual ~HistogramFn() = default;
  virtual void record(double x) = 0;
  virtual void record_many(double x, std::size_t count) = 0;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void describe_counter(std::string_view name, std::optional<std::string_view> unit,
                                std::string_view description) = 0;
  virtual void describe_gauge(std::string_view name, std::optional<std::string_view> unit,
                              std::string_view description) = 0;
  virtual void describe_histogram(std::string_view name, std::optional<std::string_view> unit,
                                  std::string_view description) = 0;
  virtual std::shared_ptr<CounterFn> register_counter(const Key& key) = 0;
  virtual std::shared_ptr<GaugeFn> register_gauge(const Key& key) = 0;
  virtual std::shared_ptr<HistogramFn> register_histogram(const Key& key) = 0;
};

// Installs the process-wide recorder; false (and `recorder` dropped) when one
// is already installed.
bool set_global_recorder(std::shared_ptr<Recorder> recorder);
std::shared_ptr<Recorder> global_recorder();

// Handles: copies share the underlying metric; a default handle does nothing.
class Counter {
 public:
  Counter() = default;
  explicit Counter(std::shared_ptr<CounterFn> fn) : fn_(std::move(fn)) {}
  void increment(std::uint64_t n) const { if (fn_) fn_->increment(n); }
  void absolute(std::uint64_t n) const { if (fn_) fn_->absolute(n); }
 private:
  std::shared_ptr<CounterFn> fn_;
};

class Gauge {
 public:
  Gauge() = default;
  explicit Gauge(std::shared_ptr<GaugeFn> fn) : fn_(std::move(fn)) {}
  void increment(double x) const { if (fn_) fn_->increment(x); }
  void decrement(double x) const { if (fn_) fn_->decrement(x); }
  void set(double x) const { if (fn_) fn_->set(x); }
 private:
  std::shared_ptr<GaugeFn> fn_;
};

class Histogram {
 public:
  Histogram() = default;
  explicit Histogram(std::shared_ptr<HistogramFn> fn) : fn_(std::move(fn)) {}
  void record(double x) const { if (fn_) fn_->record(x); }
  void record_many(double x, std::size_t count) const { if (fn_) fn_->record_many(x, count); }
 private:
  std::shared_ptr<HistogramFn> fn_;
};

Counter counter(std::string_view name, Labels labels = {});
Gauge gauge(std::string_view name, Labels labels = {});
Histogram histogram(std::string_view name, Labels labels = {});

// One metric update as compact JSON with the keys name, tags, type and value in
// that (ascending) order; tags sorted by key; value null when not finite.
// `kind` is "gauge", "counter", "counter_absolute" or "distribution".
std::string metric_record(std::string_view kind, std::string_view name,
                          const std::map<std::string, std::string>& tags, double value);

// A recorder that turns every update into a metric record and hands the text
// to `send` (which must be callable from any thread and must not block).
class JsonRecorder final : public Recorder {
 public:
  using Send = std::function<void(std::string)>;
  explicit JsonRecorder(std::shared_ptr<Send> send) : send_(std::move(send)) {}

  void describe_counter(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  void describe_gauge(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  void describe_histogram(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  std::shared_ptr<CounterFn> register_counter(const Key& key) override;
  std::shared_ptr<GaugeFn> register_gauge(const Key& key) override;
  std::shared_ptr<HistogramFn> register_histogram(const Key& key) override;

 private:
  std::shared_ptr<Send> send_;
};

}  // namespace base::metrics
