// The HTTP transport of one client: libcurl's multi interface driven by the
// shared asio runtime (socket readiness and curl's timer on one strand), with
// its own connection pool. HTTPS clients speak HTTP/2 or HTTP/1.1 as ALPN
// decides; plain clients HTTP/1.1. No redirects, no proxies, no automatic
// decompression; the response body is read whole up to a limit.
//
// A paced request body goes out in chunks on a tick grid (pacing.hpp): the
// read callback pauses the transfer between ticks and a timer resumes it.
// Cancelling `perform` (a deadline, an aborted task) removes the transfer at
// once; nothing more of its body is sent.
//
// Thread safety: `perform` may be called from any thread; all curl work
// happens on the transport's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "base/runtime.hpp"
#include "codebase_snapshot_rpc/header_map.hpp"
#include "codebase_snapshot_rpc/pacing.hpp"
#include "codebase_snapshot_rpc/rpc_error.hpp"
#include "codebase_snapshot_rpc/trust_store.hpp"

namespace codebase_snapshot_rpc::detail {

struct HttpRequest {
  std::string url;
  HeaderMap headers;
  std::shared_ptr<const std::string> body;
  std::optional<PaceSchedule> pace;
};

struct HttpResponse {
  long status = 0;
  HeaderMap headers;  // every response header, trailer- ones included
  std::string body;
};

struct TransportConfig {
  bool tls = true;
  std::shared_ptr<TrustStore> trust;  // set when tls
  std::chrono::milliseconds tcp_connect_timeout{5000};
  std::chrono::milliseconds establish_timeout{20000};
  std::size_t body_limit = 4194304;
};

class Transport {
 public:
  static std::shared_ptr<Transport> create(std::shared_ptr<base::rt::Runtime> runtime, TransportConfig config);
  virtual ~Transport() = default;

  // One request/response exchange. Failures are Connect errors: transport
  // failures before a response as unavailable, body failures with the
  // response's headers attached.
  virtual base::rt::Task<std::expected<HttpResponse, CallError>> perform(HttpRequest request) = 0;
};

}  // namespace codebase_snapshot_rpc::detail
