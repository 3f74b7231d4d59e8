// What a span carries: attributes, events, links, status, and the finished
// record that the batch processor queues and the exporter encodes.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "snapshot_trace/span_context.hpp"

namespace snapshot_trace {

using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;

struct KeyValue {
  std::string key;
  AttributeValue value;
};

enum class SpanKind : std::uint8_t { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };

enum class StatusCode : std::uint8_t { Unset = 0, Ok = 1, Error = 2 };

struct SpanStatus {
  StatusCode code = StatusCode::Unset;
  std::string description;  // kept for Error only
};

struct SpanEvent {
  std::uint64_t time_unix_nano = 0;
  std::string name;
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes = 0;
};

struct SpanLink {
  SpanContext context;
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes = 0;
};

// Counts beyond which a span keeps no more; what it drops is counted.
struct SpanLimits {
  std::uint32_t max_attributes = 128;
  std::uint32_t max_events = 128;
  std::uint32_t max_links = 128;
  std::uint32_t max_attributes_per_event = 128;
  std::uint32_t max_attributes_per_link = 128;
};

// One finished, sampled span.
struct SpanRecord {
  std::shared_ptr<const std::string> scope_name;  // the tracer's instrumentation scope
  SpanContext context;
  SpanId parent_span_id{};  // all zero for a root span
  std::string name;
  SpanKind kind = SpanKind::Internal;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes = 0;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events = 0;
  std::vector<SpanLink> links;
  std::uint32_t dropped_links = 0;
  SpanStatus status;
};

// A set of attributes describing the process that produced the spans.
struct Resource {
  std::vector<KeyValue> attributes;  // unique keys
};

}  // namespace snapshot_trace
