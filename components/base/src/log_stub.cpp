// Placeholder back end: discards every event until the real dispatcher lands.
#include "base/log.hpp"

namespace base::log {
namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
}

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

bool enabled(Level, std::string_view) { return false; }
void emit(Level, std::string_view, std::string_view, Fields, std::source_location) {}
Span::Span(std::string_view, std::string_view, Fields, std::source_location) {}
Span::~Span() = default;
}  // namespace base::log
