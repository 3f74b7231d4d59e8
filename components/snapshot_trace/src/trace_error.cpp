#include "snapshot_trace/trace_error.hpp"

namespace snapshot_trace {

std::string TraceError::message() const {
  switch (kind) {
    case Kind::InvalidEndpoint: return "invalid endpoint URI " + detail;
    case Kind::UnsupportedCompression:
      return "compression '" + detail + "' is not supported: this build sends uncompressed bodies only";
    case Kind::HttpClient: return "failed to create the HTTP client: " + detail;
    case Kind::ExportThread: return "failed to start the batch export thread: " + detail;
    case Kind::AlreadyShutDown: return "tracer provider is already shut down";
    case Kind::ShutdownTimeout: return "tracer provider shutdown timed out";
    case Kind::Export: return "export failed: " + detail;
  }
  return "unknown trace export error";
}

}  // namespace snapshot_trace
