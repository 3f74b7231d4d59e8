// The error of the trace export: building the exporter, the export thread and
// the provider's shut-down.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace snapshot_trace {

struct TraceError {
  enum class Kind : std::uint8_t {
    InvalidEndpoint,         // detail: the endpoint and why it is refused
    UnsupportedCompression,  // detail: the configured value
    HttpClient,              // detail: why the HTTP client could not be made
    ExportThread,            // detail: why the export thread could not start
    AlreadyShutDown,
    ShutdownTimeout,
    Export,                  // detail: the transport's or collector's answer
  };
  TraceError(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}

  Kind kind;
  std::string detail;
  // For `Export`: the collector may take the batch later (it answered 429
  // or 503, or the connection failed), after `retry_after` when it said.
  bool retryable = false;
  std::optional<std::chrono::milliseconds> retry_after;

  std::string message() const;
};

}  // namespace snapshot_trace
