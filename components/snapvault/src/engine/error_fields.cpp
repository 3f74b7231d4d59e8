#include "snapvault/engine/error_fields.hpp"

#include <fmt/format.h>

namespace snapvault {

std::string error_stack(const std::optional<ErrorLocation>& location,
                        const std::vector<std::string>& causes) {
  std::string text;
  if (location) text = fmt::format("at {}:{}:{}", location->file, location->line, location->column);
  if (causes.empty()) return text;
  if (!text.empty()) text += '\n';
  text += "Caused by:";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    std::string piece = fmt::format("\n  {}: {}", i, causes[i]);
    if (text.size() + piece.size() > kErrorStackLimit) {
      text += fmt::format("\n  ... (truncated, limit={} bytes)", kErrorStackLimit);
      break;
    }
    text += piece;
  }
  return text;
}

ErrorFields error_fields(const SnapshotError& error, const std::optional<ErrorLocation>& location) {
  return {error.message(), error.type_name(), error_stack(location, error.sources())};
}

void record_error(base::log::Span& span, const SnapshotError& error,
                  const std::optional<ErrorLocation>& location) {
  try {
    const ErrorFields fields = error_fields(error, location);
    if (fields.stack.empty()) {
      span.record({{"error.message", fields.message},
                   {"error.type", fields.type},
                   {"otel.status_code", "ERROR"},
                   {"otel.status_description", fields.message}});
    } else {
      span.record({{"error.message", fields.message},
                   {"error.type", fields.type},
                   {"error.stack", fields.stack},
                   {"otel.status_code", "ERROR"},
                   {"otel.status_description", fields.message}});
    }
  } catch (...) {
    // Recording is best effort; the error itself still reaches the caller.
  }
}

}  // namespace snapvault
