#include <gtest/gtest.h>

#include "codebase_snapshot_rpc/rpc_error.hpp"

namespace codebase_snapshot_rpc {
namespace {

CallError call_error(Code code, std::optional<std::string> message, std::optional<HeaderMap> headers = {}) {
  return CallError{code, std::move(message), {}, std::move(headers), {}};
}

TEST(RpcError, EveryConnectCodeHasItsKindTextLabelAndRetry) {
  struct Case {
    Code code;
    const char* display;
    const char* label;
    const char* retry;
  } cases[] = {
      {Code::Canceled, "request canceled: m", "canceled", "backoff"},
      {Code::Unknown, "unknown status code Unknown: m", "unknown", "never"},
      {Code::InvalidArgument, "invalid argument: m", "invalid_argument", "never"},
      {Code::DeadlineExceeded, "request timed out: m", "timeout", "backoff"},
      {Code::NotFound, "not found: m", "not_found", "never"},
      {Code::AlreadyExists, "already exists: m", "already_exists", "never"},
      {Code::PermissionDenied, "permission denied: m", "permission_denied", "never"},
      {Code::ResourceExhausted, "resource exhausted: m", "resource_exhausted", "backoff"},
      {Code::FailedPrecondition, "failed precondition: m", "failed_precondition", "backoff"},
      {Code::Aborted, "unknown status code Aborted: m", "aborted", "never"},
      {Code::OutOfRange, "unknown status code OutOfRange: m", "out_of_range", "never"},
      {Code::Unimplemented, "unknown status code Unimplemented: m", "unimplemented", "never"},
      {Code::Internal, "internal: m", "internal", "backoff"},
      {Code::Unavailable, "unavailable: m", "unavailable", "backoff"},
      {Code::DataLoss, "unknown status code DataLoss: m", "data_loss", "never"},
      {Code::Unauthenticated, "unauthenticated: m", "unauthenticated", "refresh_auth"},
  };
  for (const auto& c : cases) {
    auto e = RpcError::from_connect_error(call_error(c.code, "m"));
    EXPECT_EQ(e.message(), c.display);
    EXPECT_EQ(e.label(), c.label);
    EXPECT_EQ(RpcError::retry_name(e.retry()), c.retry);
  }
  EXPECT_EQ(RpcError::from_connect_error(call_error(Code::DeadlineExceeded, std::nullopt)).message(),
            "request timed out: ");
  EXPECT_EQ(RpcError(RpcError::Kind::NetworkTooSlow, "x").label(), "network_too_slow");
  EXPECT_EQ(RpcError::retry_name(RpcError(RpcError::Kind::NetworkTooSlow, "x").retry()), "wait_for_better_network");
  EXPECT_EQ(RpcError(RpcError::Kind::Setup, "x").message(), "client setup failed: x");
  EXPECT_EQ(RpcError(RpcError::Kind::Malformed, "x").message(), "malformed response: x");
}

TEST(RpcError, DataLossIsCorruptOnlyForGzipProtobufResponses) {
  auto headers = [](std::optional<std::string> type, std::optional<std::string> encoding) {
    HeaderMap h;
    if (type) h.append("content-type", *type);
    if (encoding) h.append("content-encoding", *encoding);
    return h;
  };
  using K = RpcError::Kind;
  EXPECT_EQ(RpcError::from_connect_error(
                call_error(Code::DataLoss, "m", headers(" Application/PROTO ; charset=utf-8", " GZIP ")))
                .kind(),
            K::CorruptResponse);
  EXPECT_EQ(RpcError::from_connect_error(call_error(Code::DataLoss, "m", headers("application/proto", std::nullopt)))
                .kind(),
            K::UnknownStatus);
  EXPECT_EQ(RpcError::from_connect_error(call_error(Code::DataLoss, "m", headers("application/json", "gzip"))).kind(),
            K::UnknownStatus);
  auto bare = RpcError::from_connect_error(call_error(Code::DataLoss, "m"));
  EXPECT_EQ(bare.kind(), K::UnknownStatus);
  EXPECT_EQ(bare.message(), "unknown status code DataLoss: m");
}

TEST(RpcError, DebugFormsQuoteAndEscape) {
  EXPECT_EQ(RpcError(RpcError::Kind::Timeout, "a\n\"b\"\\").debug_string(), R"(Timeout("a\n\"b\"\\"))");
  EXPECT_EQ(RpcError::unknown_status(Code::Aborted, "x\x01y").debug_string(),
            R"(UnknownStatus { code: Aborted, message: "x\u{1}y" })");
}

TEST(RpcError, DetailsAreDropped) {
  auto a = call_error(Code::Unavailable, "m");
  auto b = a;
  b.details.push_back(ErrorDetail{"t", std::string(100000, 'x'), std::nullopt});
  EXPECT_EQ(RpcError::from_connect_error(a), RpcError::from_connect_error(b));
}

}  // namespace
}  // namespace codebase_snapshot_rpc
