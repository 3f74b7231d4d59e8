// The request header layer: what every request of the snapshot client carries
// besides the Connect headers.
//
// The host's bearer token and extra headers live in two `SwapCell`s that the
// host may replace at any moment; each request takes one snapshot of each
// (no lock on the request path), adds the extra headers, a fresh version-4
// request id and the `authorization` value. `RequestHeaders` is a header map
// validated against the names the client manages itself.
//
// Thread safety: cells may be read and stored from any thread; the rest are
// plain values.
#pragma once

#include <array>
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "codebase_snapshot_rpc/header_map.hpp"
#include "codebase_snapshot_rpc/rpc_error.hpp"

namespace codebase_snapshot_rpc {

// A reference-counted value swapped atomically: readers get a snapshot that
// stays valid while they hold it; a store releases the old value once its last
// reader lets go.
template <typename T>
class SwapCell {
 public:
  explicit SwapCell(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}
  std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
  void store(T value) { value_.store(std::make_shared<const T>(std::move(value)), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

// An `authorization` value. Sensitive: never logged, and sent over HTTP/2 as
// a never-indexed literal.
struct BearerValue {
  std::string value;
  static constexpr bool sensitive = true;
};

// "Bearer " + token; "Bearer " alone when the result would hold a control
// character other than tab.
BearerValue bearer_header_value(std::string_view token);

using TokenCell = SwapCell<BearerValue>;

class RequestHeaders {
 public:
  // The names the host may not set (compared as exact lowercase bytes).
  static constexpr std::array<std::string_view, 19> MANAGED_NAMES{
      "authorization",     "x-request-id", "x-dorvil-codebase-snapshot-rate-limit",
      "content-type",      "content-encoding", "accept-encoding", "content-length",
      "transfer-encoding", "te",          "trailer",          "connection",
      "keep-alive",        "upgrade",     "host",             "user-agent",
      "cookie",            "set-cookie",  "proxy-authenticate", "proxy-authorization"};

  RequestHeaders() = default;
  // Refuses the first managed name with a `Setup` error.
  static std::expected<RequestHeaders, RpcError> make(HeaderMap map);

  const HeaderMap& map() const { return map_; }
  bool empty() const { return map_.empty(); }

 private:
  explicit RequestHeaders(HeaderMap map) : map_(std::move(map)) {}
  HeaderMap map_;
};

using HeaderCell = SwapCell<RequestHeaders>;

// Stores "Bearer " + token into the cell. Never fails.
void store_history_auth_token(TokenCell& cell, std::string_view token);

// Validates and swaps the extra headers in; on failure the cell is untouched.
std::expected<void, RpcError> set_request_headers(HeaderCell& cell, HeaderMap map);

// Adds the layer's headers to a request's headers: the extra headers (each
// replacing same-named ones), a fresh `x-request-id` and `authorization`.
// Writes the once-per-process warning when the extra headers are empty.
void apply_request_headers(HeaderMap& request, const TokenCell& token, const HeaderCell& extra);

// A random version-4 UUID in lowercase hyphenated text (36 characters).
std::string random_uuid_v4();
// 16 bytes as lowercase 8-4-4-4-12 text.
std::string format_uuid(const std::array<unsigned char, 16>& bytes);

inline constexpr std::string_view kRateLimitHeader = "x-dorvil-codebase-snapshot-rate-limit";

}  // namespace codebase_snapshot_rpc
