// Where log events go: the dispatcher interface and its installation.
//
// A dispatcher decides which events and spans it wants and records them. The
// calling thread's default dispatcher (set with `set_thread_default`) wins over
// the process-wide one (set once with `set_global_default`). A client that
// wants its own log routing implements `Dispatcher` and makes it the default of
// the threads it owns.
//
// Thread safety: a dispatcher is shared by every thread that has it as its
// default, so its member functions must be safe to call concurrently. The span
// stack handed to it belongs to the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace base::log {

class Dispatcher;

// A field with its value rendered as text, owned.
struct OwnedField {
  std::string name;
  std::string value;
};

// Renders a field value the way log records show it (strings unquoted,
// floating-point values in shortest form, booleans as true/false).
std::string render_value(const FieldValue& value);

// One open span, recorded by a dispatcher. Lives on the heap from the span's
// construction to its destruction; changed only by `Span::record` on the
// span's own thread.
struct SpanData {
  std::uint64_t id = 0;
  Level level = Level::Info;
  std::string target;
  std::string name;
  std::vector<OwnedField> fields;
  const char* file = "";
  std::uint32_t line = 0;
  std::chrono::steady_clock::time_point opened;
  Dispatcher* owner = nullptr;
};

// The spans open on the calling thread, outermost first. Spans recorded by other
// dispatchers are included; a dispatcher skips those whose owner is not itself.
using SpanStack = std::span<const SpanData* const>;

// One event, borrowed for the duration of `Dispatcher::on_event`.
struct EventView {
  Level level;
  std::string_view target;
  std::string_view message;
  Fields fields;
  const char* file;
  std::uint32_t line;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;

  // The highest level this dispatcher can ever admit (0 when none); used for
  // the cheap early check. Must not change after installation.
  virtual std::uint8_t max_level() const = 0;

  // Whether an event at `level` from `target` inside `spans` is wanted.
  virtual bool enabled(Level level, std::string_view target, SpanStack spans) const = 0;

  // Whether a span should be recorded at all (recorded spans give events their
  // context and may enable events inside them).
  virtual bool span_wanted(Level level, std::string_view target, std::string_view name) const = 0;

  virtual void on_event(const EventView& event, SpanStack spans) = 0;

  // `spans` includes the new span as its innermost entry.
  virtual void on_span_new(const SpanData& span, SpanStack spans) = 0;

  // Fields recorded on an open span; `span.fields` already holds them.
  virtual void on_span_record(const SpanData& span, Fields fields) {
    (void)span;
    (void)fields;
  }

  // `spans` still includes the closing span as its innermost entry.
  virtual void on_span_close(const SpanData& span, SpanStack spans,
                             std::chrono::nanoseconds busy, std::chrono::nanoseconds idle) = 0;
};

// Installs `dispatcher` as the process-wide default. Only the first
// installation succeeds; later ones fail with the text
// "a global default trace dispatcher has already been set".
std::expected<void, std::string> set_global_default(std::shared_ptr<Dispatcher> dispatcher);

// Makes `dispatcher` the calling thread's default until the guard is destroyed
// (the previous default is then restored). Guards must be destroyed in reverse
// order of creation on their thread.
class DefaultGuard {
 public:
  explicit DefaultGuard(std::shared_ptr<Dispatcher> dispatcher);
  ~DefaultGuard();
  DefaultGuard(const DefaultGuard&) = delete;
  DefaultGuard& operator=(const DefaultGuard&) = delete;

 private:
  std::shared_ptr<Dispatcher> previous_;
};

// The dispatcher that events on this thread go to (thread default, else the
// process-wide one), or null.
std::shared_ptr<Dispatcher> current_dispatcher();

}  // namespace base::log
