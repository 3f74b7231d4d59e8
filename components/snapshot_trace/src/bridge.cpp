#include "snapshot_trace/bridge.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"

namespace snapshot_trace {
namespace {

constexpr std::string_view kStatusCodeField = "otel.status_code";
constexpr std::string_view kStatusDescriptionField = "otel.status_description";
// Location (3), thread (2) and busy/idle times (2).
constexpr std::size_t kBridgeAttributes = 7;

struct OpenSpan {
  const TraceBridge* bridge;
  std::uint64_t facade_id;
  LiveSpan span;
  SpanStatus status;
};

// Spans this thread has open, innermost last.
thread_local std::vector<OpenSpan> t_open;

struct ThreadIdentity {
  std::int64_t id = static_cast<std::int64_t>(::gettid());
  std::string name = [] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    return std::string(buf);
  }();
};

const ThreadIdentity& thread_identity() {
  thread_local ThreadIdentity identity;
  return identity;
}

OpenSpan* find_open(const TraceBridge* bridge, std::uint64_t facade_id) {
  for (auto it = t_open.rbegin(); it != t_open.rend(); ++it)
    if (it->bridge == bridge && it->facade_id == facade_id) return &*it;
  return nullptr;
}

// The innermost span of `spans` (skipping the last `skip`) that `bridge` has open.
OpenSpan* innermost_open(const TraceBridge* bridge, base::log::SpanStack spans, std::size_t skip) {
  if (t_open.empty() || spans.size() <= skip) return nullptr;
  for (std::size_t i = spans.size() - skip; i-- > 0;)
    if (OpenSpan* open = find_open(bridge, spans[i]->id)) return open;
  return nullptr;
}

AttributeValue typed(const base::log::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> AttributeValue {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) return std::string(v);
        else if constexpr (std::is_same_v<V, std::uint64_t>) {
          if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
          return std::to_string(v);
        } else return v;
      },
      value);
}

// Applies a status field; false when `name` is not one.
bool apply_status_field(SpanStatus& status, std::string_view name, std::string_view value) {
  if (name == kStatusCodeField) {
    std::string code = base::ascii_lowercase(value);
    if (code == "ok") status.code = StatusCode::Ok;
    else if (code == "error") status.code = StatusCode::Error;
    return true;
  }
  if (name == kStatusDescriptionField) {
    status.description = std::string(value);
    return true;
  }
  return false;
}

void add_location(std::vector<KeyValue>& attributes, const char* file, std::uint32_t line,
                  std::string_view target) {
  attributes.push_back({"code.filepath", std::string(file)});
  attributes.push_back({"code.lineno", static_cast<std::int64_t>(line)});
  attributes.push_back({"code.namespace", std::string(target)});
}

}  // namespace

TraceBridge::~TraceBridge() {
  // Spans of this bridge still open on the destroying thread are abandoned.
  std::erase_if(t_open, [this](const OpenSpan& s) { return s.bridge == this; });
}

void TraceBridge::on_span_new(const base::log::SpanData& span, base::log::SpanStack spans) {
  OpenSpan* parent = innermost_open(this, spans, 1);
  // Attributes are built only for spans the sampler keeps: a dropped span
  // costs its ids and the decision.
  LiveSpan live = tracer_.start_span(span.name, parent ? &parent->span.context() : nullptr);
  SpanStatus status;
  if (live.is_recording()) {
    live.reserve_attributes(span.fields.size() + kBridgeAttributes);
    for (const auto& f : span.fields) {
      // An empty text is how a facade span declares a field it fills later
      // (the snapshot engine's error fields, filled only on failure): it is
      // exported once recorded, never as an empty attribute.
      if (f.value.empty()) continue;
      if (!apply_status_field(status, f.name, f.value)) live.set_attribute(f.name, f.value);
    }
    live.set_attribute("code.filepath", std::string(span.file));
    live.set_attribute("code.lineno", static_cast<std::int64_t>(span.line));
    live.set_attribute("code.namespace", span.target);
    const ThreadIdentity& thread = thread_identity();
    live.set_attribute("thread.id", thread.id);
    if (!thread.name.empty()) live.set_attribute("thread.name", thread.name);
  }
  t_open.push_back({this, span.id, std::move(live), std::move(status)});
}

void TraceBridge::on_span_record(const base::log::SpanData& span, base::log::Fields fields) {
  OpenSpan* open = find_open(this, span.id);
  if (!open || !open->span.is_recording()) return;
  for (const auto& f : fields) {
    if (const auto* text = std::get_if<std::string_view>(&f.value); text && apply_status_field(open->status, f.name, *text))
      continue;
    open->span.set_attribute(std::string(f.name), typed(f.value));
  }
}

void TraceBridge::on_event(const base::log::EventView& event, base::log::SpanStack spans) {
  OpenSpan* open = innermost_open(this, spans, 0);
  if (!open || !open->span.is_recording()) return;
  SpanEvent e;
  e.name = std::string(event.message);
  e.attributes.reserve(event.fields.size() + 5);
  for (const auto& f : event.fields) e.attributes.push_back({std::string(f.name), typed(f.value)});
  e.attributes.push_back({"level", std::string(base::log::level_name(event.level))});
  e.attributes.push_back({"target", std::string(event.target)});
  add_location(e.attributes, event.file, event.line, event.target);
  open->span.add_event(std::move(e));
}

void TraceBridge::on_span_close(const base::log::SpanData& span, std::chrono::nanoseconds busy,
                                std::chrono::nanoseconds idle) {
  auto it = std::find_if(t_open.rbegin(), t_open.rend(),
                         [&](const OpenSpan& s) { return s.bridge == this && s.facade_id == span.id; });
  if (it == t_open.rend()) return;
  if (it->span.is_recording()) {
    it->span.set_attribute("busy_ns", static_cast<std::int64_t>(busy.count()));
    it->span.set_attribute("idle_ns", static_cast<std::int64_t>(idle.count()));
    if (it->status.code != StatusCode::Unset) it->span.set_status(it->status);
    it->span.end();
  }
  t_open.erase(std::next(it).base());
}

}  // namespace snapshot_trace
