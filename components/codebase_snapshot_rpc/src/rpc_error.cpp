#include "codebase_snapshot_rpc/rpc_error.hpp"

#include <array>

#include <fmt/format.h>

#include "base/debug_quote.hpp"

namespace codebase_snapshot_rpc {
namespace {

struct CodeNames {
  std::string_view snake;
  std::string_view camel;
};

constexpr std::array<CodeNames, 16> kCodeNames{{
    {"canceled", "Canceled"},
    {"unknown", "Unknown"},
    {"invalid_argument", "InvalidArgument"},
    {"deadline_exceeded", "DeadlineExceeded"},
    {"not_found", "NotFound"},
    {"already_exists", "AlreadyExists"},
    {"permission_denied", "PermissionDenied"},
    {"resource_exhausted", "ResourceExhausted"},
    {"failed_precondition", "FailedPrecondition"},
    {"aborted", "Aborted"},
    {"out_of_range", "OutOfRange"},
    {"unimplemented", "Unimplemented"},
    {"internal", "Internal"},
    {"unavailable", "Unavailable"},
    {"data_loss", "DataLoss"},
    {"unauthenticated", "Unauthenticated"},
}};

struct KindInfo {
  std::string_view name;
  std::string_view prefix;
  std::string_view label;
  RpcError::Retry retry;
};

using R = RpcError::Retry;
constexpr std::array<KindInfo, 16> kKinds{{
    {"Unavailable", "unavailable: ", "unavailable", R::Backoff},
    {"ResourceExhausted", "resource exhausted: ", "resource_exhausted", R::Backoff},
    {"Internal", "internal: ", "internal", R::Backoff},
    {"CorruptResponse", "corrupt response: ", "corrupt_response", R::Backoff},
    {"Timeout", "request timed out: ", "timeout", R::Backoff},
    {"Canceled", "request canceled: ", "canceled", R::Backoff},
    {"Setup", "client setup failed: ", "setup", R::Never},
    {"InvalidArgument", "invalid argument: ", "invalid_argument", R::Never},
    {"Malformed", "malformed response: ", "malformed", R::Never},
    {"Unauthenticated", "unauthenticated: ", "unauthenticated", R::RefreshAuth},
    {"PermissionDenied", "permission denied: ", "permission_denied", R::Never},
    {"NotFound", "not found: ", "not_found", R::Never},
    {"AlreadyExists", "already exists: ", "already_exists", R::Never},
    {"FailedPrecondition", "failed precondition: ", "failed_precondition", R::Backoff},
    {"NetworkTooSlow", "network too slow for adaptive throttle: ", "network_too_slow", R::WaitForBetterNetwork},
    {"UnknownStatus", "unknown status code ", "", R::Never},
}};

const KindInfo& info(RpcError::Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A data_loss error is a corrupt response when it came with a gzip-encoded
// protobuf response.
bool is_corrupt_gzip_proto(const std::optional<HeaderMap>& headers) {
  if (!headers) return false;
  auto type = headers->first("content-type");
  auto encoding = headers->first("content-encoding");
  if (!type || !encoding || !is_visible_ascii(*type) || !is_visible_ascii(*encoding)) return false;
  auto media = type->substr(0, type->find(';'));
  return iequals(trim(media), "application/proto") && iequals(trim(*encoding), "gzip");
}

}  // namespace

std::string_view code_snake_name(Code code) { return kCodeNames[static_cast<std::size_t>(code) - 1].snake; }
std::string_view code_camel_name(Code code) { return kCodeNames[static_cast<std::size_t>(code) - 1].camel; }

std::optional<Code> code_from_snake_name(std::string_view name) {
  for (std::size_t i = 0; i < kCodeNames.size(); ++i)
    if (kCodeNames[i].snake == name) return static_cast<Code>(i + 1);
  return std::nullopt;
}

std::string CallError::text() const {
  std::string out(code_snake_name(code));
  if (message) {
    out += ": ";
    out += *message;
  }
  return out;
}

RpcError RpcError::from_connect_error(CallError error) {
  std::string msg = error.message.value_or(std::string());
  switch (error.code) {
    case Code::Canceled: return RpcError(Kind::Canceled, std::move(msg));
    case Code::InvalidArgument: return RpcError(Kind::InvalidArgument, std::move(msg));
    case Code::DeadlineExceeded: return RpcError(Kind::Timeout, std::move(msg));
    case Code::NotFound: return RpcError(Kind::NotFound, std::move(msg));
    case Code::AlreadyExists: return RpcError(Kind::AlreadyExists, std::move(msg));
    case Code::PermissionDenied: return RpcError(Kind::PermissionDenied, std::move(msg));
    case Code::ResourceExhausted: return RpcError(Kind::ResourceExhausted, std::move(msg));
    case Code::FailedPrecondition: return RpcError(Kind::FailedPrecondition, std::move(msg));
    case Code::Internal: return RpcError(Kind::Internal, std::move(msg));
    case Code::Unavailable: return RpcError(Kind::Unavailable, std::move(msg));
    case Code::Unauthenticated: return RpcError(Kind::Unauthenticated, std::move(msg));
    case Code::DataLoss:
      if (is_corrupt_gzip_proto(error.headers)) return RpcError(Kind::CorruptResponse, std::move(msg));
      return unknown_status(Code::DataLoss, std::move(msg));
    case Code::Unknown:
    case Code::Aborted:
    case Code::OutOfRange:
    case Code::Unimplemented:
      break;
  }
  return unknown_status(error.code, std::move(msg));
}

std::string RpcError::message() const {
  if (kind_ == Kind::UnknownStatus) return fmt::format("unknown status code {}: {}", code_camel_name(code_), message_);
  return std::string(info(kind_).prefix) + message_;
}

std::string RpcError::debug_string() const {
  if (kind_ == Kind::UnknownStatus)
    return fmt::format("UnknownStatus {{ code: {}, message: {} }}", code_camel_name(code_), base::debug_quote(message_));
  return fmt::format("{}({})", info(kind_).name, base::debug_quote(message_));
}

std::string_view RpcError::label() const {
  if (kind_ == Kind::UnknownStatus) return code_snake_name(code_);
  return info(kind_).label;
}

RpcError::Retry RpcError::retry() const { return info(kind_).retry; }

std::string_view RpcError::retry_name(Retry r) {
  switch (r) {
    case Retry::Never: return "never";
    case Retry::Backoff: return "backoff";
    case Retry::RefreshAuth: return "refresh_auth";
    case Retry::WaitForBetterNetwork: return "wait_for_better_network";
  }
  return "never";
}

}  // namespace codebase_snapshot_rpc
