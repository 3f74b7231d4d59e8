// The Connect protocol's unary form, as far as the client sends and checks
// it: the announced timeout, the request path, and the turning of an HTTP
// response into message bytes or a Connect error (content type, encoding,
// gzip under the receive limit, the JSON error body, the status table).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "codebase_snapshot_rpc/header_map.hpp"
#include "codebase_snapshot_rpc/rpc_error.hpp"
#include "transport.hpp"

namespace codebase_snapshot_rpc::detail {

inline constexpr std::size_t kReceiveLimit = 4194304;

// Whole milliseconds, capped at ten decimal digits.
std::uint64_t announced_timeout_ms(std::chrono::nanoseconds timeout);

// The base path without its trailing "/" followed by the procedure path.
std::string join_request_path(std::string_view base_path, std::string_view procedure);

struct RawReply {
  HeaderMap headers;
  HeaderMap trailers;
  std::string message;  // the (decompressed) message bytes
};

// Checks a received response and returns its message bytes, or the Connect
// error it stands for.
std::expected<RawReply, CallError> interpret_response(HttpResponse response, std::size_t limit = kReceiveLimit);

}  // namespace codebase_snapshot_rpc::detail
