// Dispatchers for the trace export benchmarks: one that records spans and does
// nothing more (a client without export), one that also feeds the bridge.
#pragma once

#include <memory>

#include "base/log_dispatch.hpp"
#include "snapshot_trace/bridge.hpp"

namespace trace_bench {

class RecordingDispatcher : public base::log::Dispatcher {
 public:
  std::uint8_t max_level() const override { return static_cast<std::uint8_t>(base::log::Level::Info); }
  bool enabled(base::log::Level, std::string_view, base::log::SpanStack) const override { return false; }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return true; }
  void on_event(const base::log::EventView&, base::log::SpanStack) override {}
  void on_span_new(const base::log::SpanData&, base::log::SpanStack) override {}
  void on_span_close(const base::log::SpanData&, base::log::SpanStack, std::chrono::nanoseconds,
                     std::chrono::nanoseconds) override {}
};

class ExportingDispatcher final : public RecordingDispatcher {
 public:
  explicit ExportingDispatcher(std::shared_ptr<snapshot_trace::TraceBridge> b) : bridge(std::move(b)) {}
  void on_span_new(const base::log::SpanData& s, base::log::SpanStack spans) override { bridge->on_span_new(s, spans); }
  void on_span_close(const base::log::SpanData& s, base::log::SpanStack, std::chrono::nanoseconds busy,
                     std::chrono::nanoseconds idle) override {
    bridge->on_span_close(s, busy, idle);
  }
  std::shared_ptr<snapshot_trace::TraceBridge> bridge;
};

}  // namespace trace_bench
