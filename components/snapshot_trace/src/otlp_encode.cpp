// Field numbers are those of opentelemetry/proto/{collector/trace,trace,
// resource,common}/v1. Nested messages are encoded into their own buffer and
// then written as a length-delimited field; default values are left out.
#include "snapshot_trace/otlp_encode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "protowire/protowire.hpp"

namespace snapshot_trace {
namespace {

using protowire::Writer;

void string_field(Writer& w, std::uint32_t field, std::string_view s) {
  if (!s.empty()) w.bytes_field(field, s);
}

void uint_field(Writer& w, std::uint32_t field, std::uint64_t v) {
  if (v != 0) w.varint_field(field, v);
}

template <std::size_t N>
void id_field(Writer& w, std::uint32_t field, const std::array<std::uint8_t, N>& id) {
  w.bytes_field(field, std::string_view(reinterpret_cast<const char*>(id.data()), N));
}

// common.v1.AnyValue
std::string any_value(const AttributeValue& value) {
  std::string out;
  Writer w(out);
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) w.bytes_field(1, v);
        else if constexpr (std::is_same_v<V, bool>) w.varint_field(2, v ? 1 : 0);
        else if constexpr (std::is_same_v<V, std::int64_t>) w.varint_field(3, static_cast<std::uint64_t>(v));
        else w.fixed64_field(4, std::bit_cast<std::uint64_t>(v));
      },
      value);
  return out;
}

// repeated common.v1.KeyValue
void attributes_field(Writer& w, std::uint32_t field, const std::vector<KeyValue>& attributes) {
  for (const auto& kv : attributes) {
    std::string out;
    Writer kw(out);
    kw.bytes_field(1, kv.key);
    kw.bytes_field(2, any_value(kv.value));
    w.bytes_field(field, out);
  }
}

std::string event_message(const SpanEvent& event) {
  std::string out;
  Writer w(out);
  if (event.time_unix_nano != 0) w.fixed64_field(1, event.time_unix_nano);
  string_field(w, 2, event.name);
  attributes_field(w, 3, event.attributes);
  uint_field(w, 4, event.dropped_attributes);
  return out;
}

std::string link_message(const SpanLink& link) {
  std::string out;
  Writer w(out);
  id_field(w, 1, link.context.trace_id);
  id_field(w, 2, link.context.span_id);
  string_field(w, 3, link.context.trace_state);
  attributes_field(w, 4, link.attributes);
  uint_field(w, 5, link.dropped_attributes);
  return out;
}

std::string span_message(const SpanRecord& span) {
  std::string out;
  Writer w(out);
  id_field(w, 1, span.context.trace_id);
  id_field(w, 2, span.context.span_id);
  string_field(w, 3, span.context.trace_state);
  if (span.parent_span_id != SpanId{}) id_field(w, 4, span.parent_span_id);
  string_field(w, 5, span.name);
  w.varint_field(6, static_cast<std::uint64_t>(span.kind));
  w.fixed64_field(7, span.start_unix_nano);
  w.fixed64_field(8, span.end_unix_nano);
  attributes_field(w, 9, span.attributes);
  uint_field(w, 10, span.dropped_attributes);
  for (const auto& event : span.events) w.bytes_field(11, event_message(event));
  uint_field(w, 12, span.dropped_events);
  for (const auto& link : span.links) w.bytes_field(13, link_message(link));
  uint_field(w, 14, span.dropped_links);
  if (span.status.code != StatusCode::Unset) {
    std::string status;
    Writer sw(status);
    string_field(sw, 2, span.status.description);
    sw.varint_field(3, static_cast<std::uint64_t>(span.status.code));
    w.bytes_field(15, status);
  }
  return out;
}

}  // namespace

std::string encode_export_request(const Resource& resource, std::span<const SpanRecord> spans) {
  std::string resource_spans;
  Writer w(resource_spans);
  {
    std::string resource_msg;
    Writer rw(resource_msg);
    attributes_field(rw, 1, resource.attributes);
    w.bytes_field(1, resource_msg);
  }
  // Spans of one tracer arrive together; scopes are few.
  std::vector<std::string_view> scopes;
  for (const auto& span : spans) {
    std::string_view name = span.scope_name ? std::string_view(*span.scope_name) : std::string_view();
    if (std::find(scopes.begin(), scopes.end(), name) == scopes.end()) scopes.push_back(name);
  }
  for (std::string_view name : scopes) {
    std::string scope_spans;
    Writer sw(scope_spans);
    std::string scope;
    Writer scope_writer(scope);
    string_field(scope_writer, 1, name);
    sw.bytes_field(1, scope);
    for (const auto& span : spans) {
      std::string_view span_scope = span.scope_name ? std::string_view(*span.scope_name) : std::string_view();
      if (span_scope == name) sw.bytes_field(2, span_message(span));
    }
    w.bytes_field(2, scope_spans);
  }
  std::string request;
  Writer(request).bytes_field(1, resource_spans);
  return request;
}

}  // namespace snapshot_trace
