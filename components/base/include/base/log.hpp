// Structured logging facade.
//
// Every component logs through these macros: an event has a level, a target
// (a module path such as "varno::query"), a message and named fields, and is
// recorded inside the spans open on the calling thread. Where events go is
// decided by the calling thread's dispatcher (or the process-wide default one,
// installed once at start-up); with none installed, events are discarded.
//
// Cost: a disabled event is one relaxed atomic load (the highest level any
// installed filter admits) and a branch; fields are not evaluated.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>


namespace base::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

using FieldValue = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

// One named field of an event or span. Values are borrowed for the duration of
// the call only.
struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, float v) : name(n), value(static_cast<double>(v)) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string_view n, I v) : name(n) {
    if constexpr (std::is_signed_v<I>) value = static_cast<std::int64_t>(v);
    else value = static_cast<std::uint64_t>(v);
  }
};

using Fields = std::initializer_list<Field>;

namespace detail {
// Highest level admitted by any installed filter (0 when nothing listens).
extern std::atomic<std::uint8_t> g_max_level;
}  // namespace detail

inline bool maybe_enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Full check against the current dispatcher's filter.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message, Fields fields,
          std::source_location where = std::source_location::current());

// RAII span: created ("new") on construction, closed ("close", with busy and
// idle time) on destruction; entered for the lifetime of the object on the
// constructing thread. Not movable across threads. Spans without a level are
// info spans.
class Span {
 public:
  Span(std::string_view target, std::string_view name, Fields fields = {},
       std::source_location where = std::source_location::current());
  Span(Level level, std::string_view target, std::string_view name, Fields fields = {},
       std::source_location where = std::source_location::current());
  ~Span();
  Span(const Span&) = delete;
  // Records values of fields declared at creation (or new ones); a field
  // recorded again takes the later value. Nothing happens on a span that no
  // dispatcher recorded.
  void record(Fields fields);
  Span& operator=(const Span&) = delete;

 private:
  void* state_ = nullptr;  // owned by the dispatcher that accepted the span
};

}  // namespace base::log

#define DORVIL_LOG(level, target, message, ...)                                        \
  do {                                                                                 \
    if (::base::log::maybe_enabled(level))                                             \
      ::base::log::emit(level, target, message, ::base::log::Fields{__VA_ARGS__});     \
  } while (0)

#define LOG_ERROR(target, message, ...) DORVIL_LOG(::base::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(target, message, ...) DORVIL_LOG(::base::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(target, message, ...) DORVIL_LOG(::base::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) DORVIL_LOG(::base::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_TRACE(target, message, ...) DORVIL_LOG(::base::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
