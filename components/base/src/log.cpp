// Event and span dispatch: per-thread default, process-wide default, span stack.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_dispatch.hpp"

namespace base::log {
namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
}  // namespace detail

namespace {

// The process-wide dispatcher is set once and kept for the life of the process.
std::atomic<Dispatcher*> g_global{nullptr};
std::shared_ptr<Dispatcher>& global_keeper() {
  static auto* keeper = new std::shared_ptr<Dispatcher>();  // never destroyed: threads may log at exit
  return *keeper;
}
std::mutex& global_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

thread_local std::shared_ptr<Dispatcher> t_default;
thread_local std::vector<const SpanData*> t_spans;
std::atomic<std::uint64_t> g_next_span_id{1};

void raise_max_level(std::uint8_t level) {
  std::uint8_t current = detail::g_max_level.load(std::memory_order_relaxed);
  while (current < level &&
         !detail::g_max_level.compare_exchange_weak(current, level, std::memory_order_relaxed)) {
  }
}

Dispatcher* current_raw() {
  if (t_default) return t_default.get();
  return g_global.load(std::memory_order_acquire);
}

SpanStack current_stack() { return SpanStack(t_spans.data(), t_spans.size()); }

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

std::string render_value(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) return std::string(v);
        else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else return fmt::format("{}", v);
      },
      value);
}

std::expected<void, std::string> set_global_default(std::shared_ptr<Dispatcher> dispatcher) {
  std::lock_guard lock(global_mutex());
  if (global_keeper() || !dispatcher)
    return std::unexpected(std::string("a global default trace dispatcher has already been set"));
  raise_max_level(dispatcher->max_level());
  global_keeper() = dispatcher;
  g_global.store(dispatcher.get(), std::memory_order_release);
  return {};
}

DefaultGuard::DefaultGuard(std::shared_ptr<Dispatcher> dispatcher) : previous_(std::move(t_default)) {
  if (dispatcher) raise_max_level(dispatcher->max_level());
  t_default = std::move(dispatcher);
}

DefaultGuard::~DefaultGuard() { t_default = std::move(previous_); }

std::shared_ptr<Dispatcher> current_dispatcher() {
  if (t_default) return t_default;
  std::lock_guard lock(global_mutex());
  return global_keeper();
}

bool enabled(Level level, std::string_view target) {
  if (!maybe_enabled(level)) return false;
  Dispatcher* d = current_raw();
  return d != nullptr && d->enabled(level, target, current_stack());
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields,
          std::source_location where) {
  Dispatcher* d = current_raw();
  if (d == nullptr) return;
  // A dispatcher must never take the host down, whatever goes wrong in it.
  try {
    SpanStack spans = current_stack();
    if (!d->enabled(level, target, spans)) return;
    EventView event{level, target, message, fields, where.file_name(), where.line()};
    d->on_event(event, spans);
  } catch (...) {
  }
}

namespace {

struct SpanState {
  SpanData data;
  std::shared_ptr<Dispatcher> keep_alive;  // the owner outlives its spans
};

}  // namespace

Span::Span(std::string_view target, std::string_view name, Fields fields, std::source_location where)
    : Span(Level::Info, target, name, fields, where) {}

Span::Span(Level level, std::string_view target, std::string_view name, Fields fields,
           std::source_location where) {
  if (detail::g_max_level.load(std::memory_order_relaxed) == 0) return;
  try {
    std::shared_ptr<Dispatcher> d = t_default;
    if (!d) {
      // The keeper is written once, before g_global is published, and never
      // changes afterwards: reading it after the acquire needs no lock.
      if (g_global.load(std::memory_order_acquire) == nullptr) return;
      d = global_keeper();
    }
    if (!d || !d->span_wanted(level, target, name)) return;
    auto* state = new SpanState();
    SpanData& s = state->data;
    s.id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
    s.level = level;
    s.target = std::string(target);
    s.name = std::string(name);
    s.fields.reserve(fields.size());
    for (const Field& f : fields) s.fields.push_back({std::string(f.name), render_value(f.value)});
    s.file = where.file_name();
    s.line = where.line();
    s.opened = std::chrono::steady_clock::now();
    s.owner = d.get();
    state->keep_alive = std::move(d);
    t_spans.push_back(&s);
    state_ = state;
    s.owner->on_span_new(s, current_stack());
  } catch (...) {
  }
}

void Span::record(Fields fields) {
  if (state_ == nullptr) return;
  auto* state = static_cast<SpanState*>(state_);
  try {
    auto& owned = state->data.fields;
    for (const Field& f : fields) {
      auto it = std::find_if(owned.begin(), owned.end(), [&](const OwnedField& o) { return o.name == f.name; });
      if (it != owned.end()) it->value = render_value(f.value);
      else owned.push_back({std::string(f.name), render_value(f.value)});
    }
    state->data.owner->on_span_record(state->data, fields);
  } catch (...) {
  }
}

Span::~Span() {
  if (state_ == nullptr) return;
  auto* state = static_cast<SpanState*>(state_);
  try {
    auto elapsed = std::chrono::steady_clock::now() - state->data.opened;
    state->data.owner->on_span_close(state->data, current_stack(),
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                                     std::chrono::nanoseconds(0));
  } catch (...) {
  }
  auto it = std::find(t_spans.rbegin(), t_spans.rend(), &state->data);
  if (it != t_spans.rend()) t_spans.erase(std::next(it).base());
  delete state;
}

}  // namespace base::log
