// The bridge from the logging facade's spans (base/log_dispatch.hpp) to
// exported spans: the layer a snapshot client's dispatcher puts on top of its
// log routing when trace export is set up.
//
// The dispatcher forwards its hooks here for the spans it owns: each facade
// span becomes a span of the bridge's tracer named after it, a child of the
// innermost enclosing facade span the bridge knows on that thread (a root span
// otherwise); its fields become attributes (values recorded later keep their
// type), except those opened with the empty text, which only declare a field
// and become attributes once recorded; events inside it become span events
// named after their message, with their fields, `level` and `target`; source
// location, thread id and name are recorded, and at close `busy_ns` and
// `idle_ns`. The fields `otel.status_code` ("ok" or "error", any case) and
// `otel.status_description` set the span's status instead of becoming
// attributes. Events outside any bridged span are not exported.
//
// Thread safety: one bridge serves every thread of its dispatcher. A facade
// span is opened and closed on one thread, so the bridge keeps its open spans
// per thread and takes no lock of its own.
#pragma once

#include <chrono>

#include "base/log_dispatch.hpp"
#include "snapshot_trace/provider.hpp"

namespace snapshot_trace {

class TraceBridge {
 public:
  explicit TraceBridge(Tracer tracer) : tracer_(std::move(tracer)) {}
  TraceBridge(const TraceBridge&) = delete;
  TraceBridge& operator=(const TraceBridge&) = delete;
  ~TraceBridge();

  // `spans` includes the new span as its innermost entry.
  void on_span_new(const base::log::SpanData& span, base::log::SpanStack spans);
  void on_span_record(const base::log::SpanData& span, base::log::Fields fields);
  void on_event(const base::log::EventView& event, base::log::SpanStack spans);
  void on_span_close(const base::log::SpanData& span, std::chrono::nanoseconds busy, std::chrono::nanoseconds idle);

 private:
  Tracer tracer_;
};

}  // namespace snapshot_trace
