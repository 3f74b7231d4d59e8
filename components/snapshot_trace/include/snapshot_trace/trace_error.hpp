// The error of the trace export: building the exporter, the export thread and
// the provider's shut-down.
#pragma once

#include <cstdint>
#include <string>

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
  Kind kind;
  std::string detail;

  std::string message() const;
};

}  // namespace snapshot_trace
