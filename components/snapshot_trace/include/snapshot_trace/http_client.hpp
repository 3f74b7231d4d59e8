// The exporter's HTTP transport: one complete request in, one complete
// response out, on the calling thread.
//
// `HttpClient` is the interface the exporter sends through. `CurlHttpClient`
// is the blocking implementation over libcurl (its own connection pool,
// HTTP/1.1 over plain connections, HTTP/2 or HTTP/1.1 over TLS verified
// against the shared trust store, no redirects, no proxies, every request
// bounded by 30 seconds). `DynamicAuthHttpClient` wraps it with the snapshot
// client's bearer token: without a usable token no request leaves the process.
//
// Thread safety: `send` may be called from any thread, one request at a time
// per client (a second caller waits for the first); `cancel` from any thread
// at any time.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codebase_snapshot_rpc/header_map.hpp"
#include "codebase_snapshot_rpc/headers.hpp"
#include "snapshot_trace/trace_error.hpp"

namespace snapshot_trace {

using codebase_snapshot_rpc::HeaderMap;

struct HttpRequest {
  std::string method = "POST";
  std::string uri;
  HeaderMap headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  HeaderMap headers;  // lowercase names
  std::string body;
};

struct HttpError {
  HttpError(std::string d, bool failed_connection = false)
      : detail(std::move(d)), connection_failed(failed_connection) {}

  std::string detail;
  // The connection could not be made, or broke before an answer came: the
  // request never reached the collector whole, and may be sent again.
  bool connection_failed = false;
  std::string message() const { return detail; }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The type's name; never a header or a credential.
  virtual std::string debug_text() const = 0;
  // Sends `request`, waiting at most `timeout` (and never longer than the
  // client's own limit).
  virtual std::expected<HttpResponse, HttpError> send(HttpRequest request, std::chrono::milliseconds timeout) = 0;
  // Ends the request in flight and refuses every later one, at once.
  virtual void cancel() = 0;
};

class CurlHttpClient final : public HttpClient {
 public:
  static constexpr std::chrono::milliseconds kRequestLimit{30000};
  static constexpr std::size_t kResponseBodyLimit = 1 << 20;

  static std::expected<std::unique_ptr<CurlHttpClient>, TraceError> create();
  ~CurlHttpClient() override;

  std::string debug_text() const override { return "CurlHttpClient"; }
  std::expected<HttpResponse, HttpError> send(HttpRequest request, std::chrono::milliseconds timeout) override;
  void cancel() override;

 private:
  struct State;
  explicit CurlHttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The snapshot client's export token: empty until the host sets one; replaced
// whole, read without a lock.
using TokenCell = codebase_snapshot_rpc::SwapCell<std::optional<std::string>>;

class DynamicAuthHttpClient final : public HttpClient {
 public:
  DynamicAuthHttpClient(std::shared_ptr<const TokenCell> token, std::unique_ptr<HttpClient> inner)
      : token_(std::move(token)), inner_(std::move(inner)) {}

  std::string debug_text() const override { return "DynamicAuthHttpClient"; }
  // No token (or an empty one): answers 200 at once and sends nothing. Else
  // sets `authorization` to "Bearer <token>" (replacing any earlier value)
  // unless that is not a valid header value, and sends.
  std::expected<HttpResponse, HttpError> send(HttpRequest request, std::chrono::milliseconds timeout) override;
  void cancel() override { inner_->cancel(); }

 private:
  std::shared_ptr<const TokenCell> token_;
  std::unique_ptr<HttpClient> inner_;
};

}  // namespace snapshot_trace
