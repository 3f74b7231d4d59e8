#include "snapshot_trace/provider.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace snapshot_trace {
namespace {

constexpr std::string_view kLogTarget = "snapshot_trace::export";

std::uint64_t now_unix_nano() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void truncate_attributes(std::vector<KeyValue>& attributes, std::uint32_t limit, std::uint32_t& dropped) {
  if (attributes.size() <= limit) return;
  dropped += static_cast<std::uint32_t>(attributes.size() - limit);
  attributes.resize(limit);
}

}  // namespace

namespace detail {

// The batch span processor: a bounded queue and the thread that empties it.
class BatchProcessor {
 public:
  BatchProcessor(BatchSettings settings, RetryPolicy retry, std::unique_ptr<SpanExporter> exporter)
      : settings_(settings), retry_(retry), exporter_(std::move(exporter)) {}

  ~BatchProcessor() { stop_now(); }

  std::expected<void, TraceError> start() {
    auto thread = base::spawn_thread("otlp-export", [this] { run(); });
    if (!thread) return std::unexpected(TraceError{TraceError::Kind::ExportThread, std::move(thread.error())});
    thread_ = std::move(*thread);
    return {};
  }

  void push(SpanRecord&& record) {
    {
      std::lock_guard lock(m_);
      if (stopping_ || queue_.size() >= settings_.max_queue_size) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(std::move(record));
      // Wake the export thread once, when a full batch is first waiting.
      if (queue_.size() != settings_.max_export_batch_size) return;
    }
    work_.notify_one();
  }

  std::expected<void, TraceError> shutdown(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(m_);
    if (shutdown_called_) return std::unexpected(TraceError{TraceError::Kind::AlreadyShutDown, {}});
    shutdown_called_ = true;
    stopping_ = true;
    work_.notify_one();
    bool done = timeout.count() > 0 && finished_cv_.wait_for(lock, timeout, [&] { return finished_; });
    if (!done) {
      // Out of time: whatever is still queued or in flight is given up.
      abandon_ = true;
      queue_.clear();
      lock.unlock();
      exporter_->cancel();
      return std::unexpected(TraceError{TraceError::Kind::ShutdownTimeout, {}});
    }
    lock.unlock();
    join();
    return {};
  }

  // Drops the queue, cancels the export in flight and joins the thread.
  void stop_now() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      abandon_ = true;
      queue_.clear();
    }
    work_.notify_one();
    exporter_->cancel();
    join();
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void join() {
    std::lock_guard lock(join_m_);
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    // However the loop ends, a waiting shutdown learns it at once.
    struct Finish {
      BatchProcessor& self;
      ~Finish() {
        std::lock_guard lock(self.m_);
        self.finished_ = true;
        self.finished_cv_.notify_all();
      }
    } finish{*this};
    export_loop();
  }

  void export_loop() {
    std::vector<SpanRecord> batch;
    std::uint64_t dropped_reported = 0;
    auto next_due = std::chrono::steady_clock::now() + settings_.schedule_delay;
    for (;;) {
      {
        std::unique_lock lock(m_);
        work_.wait_until(lock, next_due, [&] {
          return stopping_ || queue_.size() >= settings_.max_export_batch_size;
        });
        if (abandon_ || (stopping_ && queue_.empty())) break;
        if (queue_.size() <= settings_.max_export_batch_size) {
          batch.swap(queue_);  // the usual case: no span is moved under the lock
        } else {
          auto end = queue_.begin() + static_cast<std::ptrdiff_t>(settings_.max_export_batch_size);
          batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
          queue_.erase(queue_.begin(), end);
        }
        if (queue_.size() < settings_.max_export_batch_size)
          next_due = std::chrono::steady_clock::now() + settings_.schedule_delay;
      }
      if (std::uint64_t d = dropped(); d != dropped_reported) {
        LOG_WARN(kLogTarget, "Span export queue full; spans dropped", {"dropped", d - dropped_reported});
        dropped_reported = d;
      }
      if (!batch.empty()) export_batch(batch);
      batch.clear();
    }
  }

  // Exports `batch`, sending it again while the failure is retryable and
  // retries are left; logs once when the batch is given up.
  void export_batch(const std::vector<SpanRecord>& batch) {
    for (std::uint32_t attempt = 1;; ++attempt) {
      std::expected<void, TraceError> r;
      try {
        r = exporter_->export_spans(batch, settings_.export_timeout);
      } catch (const std::exception& e) {
        LOG_ERROR(kLogTarget, "OTLP span export raised an exception", {"error", std::string_view(e.what())});
        return;
      } catch (...) {
        LOG_ERROR(kLogTarget, "OTLP span export raised an exception");
        return;
      }
      if (r) return;
      if (r.error().retryable && attempt <= retry_.max_retries && !stopping()) {
        const auto delay = retry_delay(retry_, attempt, r.error().retry_after, jitter());
        LOG_DEBUG(kLogTarget, "OTLP span export will be retried", {"error", r.error().message()},
                  {"attempt", attempt}, {"delay_ms", delay.count()});
        if (wait_to_retry(delay)) continue;
      }
      LOG_WARN(kLogTarget, "OTLP span export failed", {"error", r.error().message()}, {"spans", batch.size()},
               {"attempts", attempt});
      return;
    }
  }

  bool stopping() {
    std::lock_guard lock(m_);
    return stopping_;
  }

  // Waits `delay` before a retry; a shut-down ends the wait at once. False
  // when the export is being given up instead.
  bool wait_to_retry(std::chrono::milliseconds delay) {
    std::unique_lock lock(m_);
    work_.wait_for(lock, delay, [&] { return stopping_; });
    return !abandon_;
  }

  // Spreads the retries of exporters that failed together.
  static double jitter() {
    const SpanId bits = random_span_id();
    std::uint64_t v = 0;
    for (const std::uint8_t b : bits) v = (v << 8) | b;
    return static_cast<double>(v >> 11) / static_cast<double>(std::uint64_t{1} << 53);
  }

  BatchSettings settings_;
  RetryPolicy retry_;
  std::unique_ptr<SpanExporter> exporter_;
  std::mutex m_;
  std::condition_variable work_;
  std::condition_variable finished_cv_;
  std::vector<SpanRecord> queue_;
  bool stopping_ = false;
  bool abandon_ = false;
  bool finished_ = false;
  bool shutdown_called_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex join_m_;
  std::thread thread_;
};

struct ProviderCore {
  std::unique_ptr<Sampler> sampler;
  Resource resource;
  SpanLimits limits;
  std::unique_ptr<BatchProcessor> processor;
};

}  // namespace detail

void LiveSpan::set_attribute(std::string key, AttributeValue value) {
  if (!record_) return;
  auto& attrs = record_->attributes;
  auto it = std::find_if(attrs.begin(), attrs.end(), [&](const KeyValue& kv) { return kv.key == key; });
  if (it != attrs.end()) it->value = std::move(value);
  else if (attrs.size() < core_->limits.max_attributes) attrs.push_back({std::move(key), std::move(value)});
  else ++record_->dropped_attributes;
}

void LiveSpan::reserve_attributes(std::size_t n) {
  if (record_) record_->attributes.reserve(std::min<std::size_t>(n, core_->limits.max_attributes));
}

void LiveSpan::add_event(SpanEvent event) {
  if (!record_) return;
  if (record_->events.size() >= core_->limits.max_events) {
    ++record_->dropped_events;
    return;
  }
  if (event.time_unix_nano == 0) event.time_unix_nano = now_unix_nano();
  truncate_attributes(event.attributes, core_->limits.max_attributes_per_event, event.dropped_attributes);
  record_->events.push_back(std::move(event));
}

void LiveSpan::set_status(SpanStatus status) {
  if (!record_) return;
  if (status.code != StatusCode::Error) status.description.clear();
  record_->status = std::move(status);
}

void LiveSpan::end() {
  if (!record_) return;
  record_->end_unix_nano = now_unix_nano();
  core_->processor->push(std::move(*record_));
  record_.reset();
}

LiveSpan Tracer::start_span(std::string_view name, const SpanContext* parent, std::vector<KeyValue> attributes,
                            SpanKind kind) const {
  LiveSpan span;
  bool child = parent != nullptr && parent->is_valid();
  span.context_.trace_id = child ? parent->trace_id : random_trace_id();
  span.context_.span_id = random_span_id();
  SamplingResult decision =
      core_->sampler->should_sample(parent, span.context_.trace_id, name, kind, attributes, {});
  span.context_.trace_state = std::move(decision.trace_state);
  // Only sampled spans are recorded: a record-only span would never leave
  // the process, so it is treated like a dropped one.
  if (decision.decision != SamplingDecision::RecordAndSample) return span;
  span.context_.trace_flags = kSampledFlag;
  SpanRecord& record = span.record_.emplace();
  record.scope_name = scope_;
  record.context = span.context_;
  if (child) record.parent_span_id = parent->span_id;
  record.name = std::string(name);
  record.kind = kind;
  record.start_unix_nano = now_unix_nano();
  for (auto& kv : decision.attributes) attributes.push_back(std::move(kv));
  truncate_attributes(attributes, core_->limits.max_attributes, record.dropped_attributes);
  record.attributes = std::move(attributes);
  span.core_ = core_;
  return span;
}

std::expected<std::shared_ptr<TracerProvider>, TraceError> TracerProvider::create(
    ProviderConfig config, std::unique_ptr<SpanExporter> exporter) {
  auto core = std::make_shared<detail::ProviderCore>();
  core->sampler = std::move(config.sampler);
  core->resource = std::move(config.resource);
  core->limits = config.limits;
  exporter->set_resource(core->resource);
  core->processor = std::make_unique<detail::BatchProcessor>(config.batch, config.retry, std::move(exporter));
  if (auto started = core->processor->start(); !started) return std::unexpected(started.error());
  return std::shared_ptr<TracerProvider>(new TracerProvider(std::move(core)));
}

TracerProvider::~TracerProvider() { core_->processor->stop_now(); }

Tracer TracerProvider::tracer(std::string name) const {
  return Tracer(core_, std::make_shared<const std::string>(std::move(name)));
}

std::expected<void, TraceError> TracerProvider::shutdown(std::chrono::nanoseconds timeout) {
  return core_->processor->shutdown(timeout);
}

const Resource& TracerProvider::resource() const { return core_->resource; }
std::string TracerProvider::sampler_debug_text() const { return core_->sampler->debug_text(); }
std::uint64_t TracerProvider::dropped_spans() const { return core_->processor->dropped(); }

}  // namespace snapshot_trace
