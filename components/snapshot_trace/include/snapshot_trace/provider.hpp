// The tracer provider: sampler, span limits, resource and one batch span
// processor in front of an exporter.
//
// Data flow: `Tracer::start_span` asks the sampler (on the producing thread,
// no lock) and gives a `LiveSpan`; a dropped span carries only its context so
// that its children can follow the decision. `LiveSpan::end` moves a sampled
// span's record into the processor's bounded queue (a short lock; a full queue
// drops the span, the producer never waits for the network). The processor's
// thread ("otlp-export") exports a batch when `max_export_batch_size` spans
// wait or `schedule_delay` has passed, one export at a time.
//
// A batch whose export failed in a way the collector may get over is sent
// again as `RetryPolicy` says (retry.hpp), from the same thread; meanwhile
// spans keep queueing up to the bound, and beyond it are dropped. A batch
// dropped, at once or after its last retry, is logged once.
//
// Shut-down flushes what the queue holds through the exporter and ends the
// thread, within the given time. Nothing waits once it has begun: a batch
// waiting to be sent again is sent once more at once, and a failed export is
// not retried. When the time runs out the export in flight is cancelled,
// the rest is dropped and the call fails. A provider destroyed without a
// shut-down drops its queue and cancels at once. Nothing here is registered
// process-wide.
//
// Thread safety: `Tracer` and the provider may be used from any thread; a
// `LiveSpan` belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot_trace/exporter.hpp"
#include "snapshot_trace/retry.hpp"
#include "snapshot_trace/sampler.hpp"
#include "snapshot_trace/settings.hpp"
#include "snapshot_trace/span_record.hpp"
#include "snapshot_trace/trace_error.hpp"

namespace snapshot_trace {

namespace detail {
struct ProviderCore;
}

struct ProviderConfig {
  std::unique_ptr<Sampler> sampler;
  Resource resource;
  SpanLimits limits;
  BatchSettings batch;
  RetryPolicy retry;
};

class LiveSpan {
 public:
  LiveSpan() = default;
  LiveSpan(LiveSpan&&) noexcept = default;
  LiveSpan& operator=(LiveSpan&&) noexcept = default;
  ~LiveSpan() = default;  // a span never ended is never exported

  const SpanContext& context() const { return context_; }
  bool is_recording() const { return record_.has_value(); }

  // Replaces the value of an attribute already present; a new key beyond the
  // attribute limit is dropped and counted.
  void set_attribute(std::string key, AttributeValue value);
  // Room for `n` attributes in all, so that adding them one by one does not
  // regrow the list.
  void reserve_attributes(std::size_t n);
  void add_event(SpanEvent event);
  void set_status(SpanStatus status);
  // Hands a recording span to the batch processor; later calls do nothing.
  void end();

 private:
  friend class Tracer;
  SpanContext context_;
  std::optional<SpanRecord> record_;
  std::shared_ptr<detail::ProviderCore> core_;
};

class Tracer {
 public:
  // `parent` is null for a span without a parent context.
  LiveSpan start_span(std::string_view name, const SpanContext* parent, std::vector<KeyValue> attributes = {},
                      SpanKind kind = SpanKind::Internal) const;

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<detail::ProviderCore> core, std::shared_ptr<const std::string> scope)
      : core_(std::move(core)), scope_(std::move(scope)) {}
  std::shared_ptr<detail::ProviderCore> core_;
  std::shared_ptr<const std::string> scope_;
};

class TracerProvider {
 public:
  // Starts the export thread; fails with `ExportThread` when it cannot.
  static std::expected<std::shared_ptr<TracerProvider>, TraceError> create(ProviderConfig config,
                                                                         std::unique_ptr<SpanExporter> exporter);
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // A tracer for the instrumentation scope `name` (no version, schema or
  // attributes).
  Tracer tracer(std::string name) const;

  // Flushes and stops within `timeout` (zero: no waiting). Runs once; a later
  // call fails with `AlreadyShutDown`. Fails with `ShutdownTimeout` when the
  // time runs out first.
  std::expected<void, TraceError> shutdown(std::chrono::nanoseconds timeout);

  const Resource& resource() const;
  std::string sampler_debug_text() const;
  // Spans refused because the queue was full (or the provider shut down).
  std::uint64_t dropped_spans() const;

 private:
  explicit TracerProvider(std::shared_ptr<detail::ProviderCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ProviderCore> core_;
};

}  // namespace snapshot_trace
