// The OTLP trace request body: an ExportTraceServiceRequest
// (opentelemetry.proto.collector.trace.v1) in protobuf binary form, holding
// one ResourceSpans with one ScopeSpans per instrumentation scope (in order of
// first appearance).
//
// Thread safety: pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "snapshot_trace/span_record.hpp"

namespace snapshot_trace {

std::string encode_export_request(const Resource& resource, std::span<const SpanRecord> spans);

}  // namespace snapshot_trace
