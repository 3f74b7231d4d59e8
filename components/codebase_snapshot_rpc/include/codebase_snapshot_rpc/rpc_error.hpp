// Errors of the snapshot service client.
//
// `CallError` is what one failed Connect unary call gives: a status code, an
// optional message, the error details and, when the error was built from an
// HTTP response, its headers and trailers. `RpcError` is the client's one
// error type: sixteen kinds the history cycle acts on (label and retry
// strategy), each with a display text and a debugging form. Every failed call
// becomes an `RpcError` through `RpcError::from_connect_error`, which keeps the
// code and message only.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codebase_snapshot_rpc/header_map.hpp"

namespace codebase_snapshot_rpc {

// The sixteen Connect status codes, numbered as the protocol numbers them.
enum class Code : std::uint8_t {
  Canceled = 1,
  Unknown,
  InvalidArgument,
  DeadlineExceeded,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  ResourceExhausted,
  FailedPrecondition,
  Aborted,
  OutOfRange,
  Unimplemented,
  Internal,
  Unavailable,
  DataLoss,
  Unauthenticated,
};

std::string_view code_snake_name(Code code);  // "deadline_exceeded"
std::string_view code_camel_name(Code code);  // "DeadlineExceeded"
std::optional<Code> code_from_snake_name(std::string_view name);

struct ErrorDetail {
  std::string type;
  std::string value;  // bytes
  std::optional<std::string> debug;  // raw JSON text
};

struct CallError {
  Code code = Code::Unknown;
  std::optional<std::string> message;
  std::vector<ErrorDetail> details;
  std::optional<HeaderMap> headers;  // present when built from a response
  std::optional<HeaderMap> trailers;

  // "code" or "code: message".
  std::string text() const;
};

class RpcError {
 public:
  enum class Kind : std::uint8_t {
    Unavailable,
    ResourceExhausted,
    Internal,
    CorruptResponse,
    Timeout,
    Canceled,
    Setup,
    InvalidArgument,
    Malformed,
    Unauthenticated,
    PermissionDenied,
    NotFound,
    AlreadyExists,
    FailedPrecondition,
    NetworkTooSlow,
    UnknownStatus,
  };
  enum class Retry : std::uint8_t { Never, Backoff, RefreshAuth, WaitForBetterNetwork };

  RpcError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static RpcError unknown_status(Code code, std::string message) {
    RpcError e(Kind::UnknownStatus, std::move(message));
    e.code_ = code;
    return e;
  }
  static RpcError from_connect_error(CallError error);

  Kind kind() const { return kind_; }
  // Meaningful for UnknownStatus only.
  Code code() const { return code_; }
  const std::string& detail() const { return message_; }

  std::string message() const;        // the display text
  std::string debug_string() const;   // Kind("escaped") or UnknownStatus { code: X, message: "…" }
  std::string_view label() const;
  Retry retry() const;
  static std::string_view retry_name(Retry r);  // "backoff", …

  // Keeps the message, changes the kind (Timeout -> NetworkTooSlow).
  RpcError with_kind(Kind kind) const { return RpcError(kind, message_); }

  friend bool operator==(const RpcError&, const RpcError&) = default;

 private:
  Kind kind_;
  Code code_ = Code::Unknown;
  std::string message_;
};

}  // namespace codebase_snapshot_rpc
