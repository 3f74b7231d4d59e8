#include "snapshot_client_log.hpp"

namespace workspace_native::snapshot {

void SnapshotClientLog::on_event(const base::log::EventView& event, base::log::SpanStack spans) {
  events_.route_log(event.level, event.message);
  if (bridge_) bridge_->on_event(event, spans);
}

void SnapshotClientLog::on_span_new(const base::log::SpanData& span, base::log::SpanStack spans) {
  if (bridge_ && span.owner == this) bridge_->on_span_new(span, spans);
}

void SnapshotClientLog::on_span_record(const base::log::SpanData& span, base::log::Fields fields) {
  if (bridge_ && span.owner == this) bridge_->on_span_record(span, fields);
}

void SnapshotClientLog::on_span_close(const base::log::SpanData& span, base::log::SpanStack, std::chrono::nanoseconds busy,
                                      std::chrono::nanoseconds idle) {
  if (bridge_ && span.owner == this) bridge_->on_span_close(span, busy, idle);
}

}  // namespace workspace_native::snapshot
