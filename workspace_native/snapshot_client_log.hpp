// The log dispatcher of one `CodebaseSnapshotClient`: every event of the
// threads it is installed on goes to the client's `Events` callbacks (trace
// and debug to `trace`, info to `info`, warn and error to `error`; the
// message only), and, when the client exports traces, spans and the events
// inside them go to the trace bridge as well. It is never installed
// process-wide: the snapshot manager makes it the default of the threads it
// starts.
//
// Thread safety: shared by every thread of the client's manager; the
// callbacks never block and the bridge keeps its open spans per thread.
#pragma once

#include <memory>

#include "base/log_dispatch.hpp"
#include "napi_bridge/events.hpp"
#include "snapshot_trace/bridge.hpp"

namespace workspace_native::snapshot {

class SnapshotClientLog final : public base::log::Dispatcher {
 public:
  // `bridge` may be null (no trace export).
  SnapshotClientLog(napi_bridge::Events events, std::shared_ptr<snapshot_trace::TraceBridge> bridge)
      : events_(std::move(events)), bridge_(std::move(bridge)) {}

  std::uint8_t max_level() const override { return static_cast<std::uint8_t>(base::log::Level::Trace); }
  bool enabled(base::log::Level, std::string_view, base::log::SpanStack) const override { return true; }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return bridge_ != nullptr; }
  void on_event(const base::log::EventView& event, base::log::SpanStack spans) override;
  void on_span_new(const base::log::SpanData& span, base::log::SpanStack spans) override;
  void on_span_record(const base::log::SpanData& span, base::log::Fields fields) override;
  void on_span_close(const base::log::SpanData& span, base::log::SpanStack spans, std::chrono::nanoseconds busy,
                     std::chrono::nanoseconds idle) override;

 private:
  napi_bridge::Events events_;
  std::shared_ptr<snapshot_trace::TraceBridge> bridge_;
};

}  // namespace workspace_native::snapshot
