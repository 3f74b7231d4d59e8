// The five fields a failing phase records on its span, in the form an
// OpenTelemetry collector expects: `error.message`, `error.type`,
// `error.stack` (location line and numbered causes, at most 4096 bytes before
// a truncation note; left out when empty), `otel.status_code` ("ERROR") and
// `otel.status_description`.
//
// Thread safety: pure functions; `record_error` touches only the given span,
// which belongs to the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "snapvault/error.hpp"

namespace snapvault {

// Where the failing step was invoked.
struct ErrorLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static ErrorLocation here(std::source_location where = std::source_location::current()) {
    return {where.file_name(), where.line(), where.column()};
  }
};

inline constexpr std::size_t kErrorStackLimit = 4096;

// The `error.stack` text from a location and the display texts of the cause
// chain (direct cause first).
std::string error_stack(const std::optional<ErrorLocation>& location,
                        const std::vector<std::string>& causes);

struct ErrorFields {
  std::string message;
  std::string type;
  std::string stack;  // not recorded when empty
};

ErrorFields error_fields(const SnapshotError& error, const std::optional<ErrorLocation>& location);

// Records the fields of `error` on `span`. Cannot fail.
void record_error(base::log::Span& span, const SnapshotError& error,
                  const std::optional<ErrorLocation>& location);

}  // namespace snapvault
