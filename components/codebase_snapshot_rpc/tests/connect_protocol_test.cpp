#include <gtest/gtest.h>

#include "test_support/capture.hpp"
#include "connect_protocol.hpp"

namespace codebase_snapshot_rpc::detail {
namespace {

using namespace std::chrono_literals;

HttpResponse response(long status, std::initializer_list<HeaderMap::Entry> headers, std::string body = "") {
  HttpResponse r;
  r.status = status;
  for (const auto& [n, v] : headers) r.headers.append(n, v);
  r.body = std::move(body);
  return r;
}

TEST(ConnectProtocol, AnnouncedTimeoutAndPath) {
  EXPECT_EQ(announced_timeout_ms(30s), 30000u);
  EXPECT_EQ(announced_timeout_ms(1999900us), 1999u);
  EXPECT_EQ(announced_timeout_ms(std::chrono::nanoseconds::max()), 9999999999u);
  EXPECT_EQ(join_request_path("/api/", "/svc/M"), "/api/svc/M");
  EXPECT_EQ(join_request_path("/", "/svc/M"), "/svc/M");
  EXPECT_EQ(join_request_path("", "/svc/M"), "/svc/M");
}

TEST(ConnectProtocol, TrailerHeadersAreSplitOff) {
  auto r = interpret_response(response(200,
                                       {{"content-type", "application/proto"},
                                        {"trailer-x-t", "1"},
                                        {"trailer-x-t", "2"},
                                        {"trailer-", "dropped"},
                                        {"x-h", "h"}},
                                       std::string("\x08\x01", 2)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->trailers.entries(), (std::vector<HeaderMap::Entry>{{"x-t", "1"}, {"x-t", "2"}}));
  EXPECT_FALSE(r->headers.contains("trailer-x-t"));
  EXPECT_EQ(r->headers.first("x-h"), "h");
  EXPECT_EQ(r->message, std::string("\x08\x01", 2));
}

TEST(ConnectProtocol, ErrorBodiesKeepDetailsAndHeaders) {
  auto r = interpret_response(response(
      503, {{"content-type", "application/json"}, {"trailer-x-t", "1"}},
      R"({"code":"unavailable","message":"later","extra":1,"details":[{"type":"t.D","value":"AQI","debug":{"a":1}}]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Unavailable);
  EXPECT_EQ(r.error().message, "later");
  ASSERT_EQ(r.error().details.size(), 1u);
  EXPECT_EQ(r.error().details[0].type, "t.D");
  EXPECT_EQ(r.error().details[0].value, std::string("\x01\x02", 2));
  ASSERT_TRUE(r.error().headers && r.error().trailers);
  EXPECT_EQ(r.error().trailers->first("x-t"), "1");

  // Not a Connect error body: repeated member, wrong member type, not an object.
  for (const char* body : {R"({"code":"unavailable","code":"aborted"})", R"({"code":5})", R"([1])",
                           R"({"message":"m","message":"n"})"}) {
    auto e = interpret_response(response(429, {}, body));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, Code::Unavailable);
    EXPECT_EQ(e.error().message, std::string("HTTP error 429: ") + body);
  }
  // Invalid UTF-8 in a plain body is replaced.
  auto lossy = interpret_response(response(500, {}, "a\xff"));
  ASSERT_FALSE(lossy);
  EXPECT_EQ(lossy.error().message, "HTTP error 500: a\xEF\xBF\xBD");
}

TEST(ConnectProtocol, UndecompressableErrorBodyWritesADebugEvent) {
  test_support::ScopedLogCapture log;
  auto r = interpret_response(response(401, {{"content-encoding", "gzip"}}, "not gzip"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Unauthenticated);
  EXPECT_EQ(r.error().message, "HTTP error 401");
  auto events = log.capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Debug);
  EXPECT_TRUE(events[0].message.starts_with("failed to decompress Connect error response (gzip): invalid_argument: "
                                            "gzip decompression failed: "))
      << events[0].message;

  r = interpret_response(response(404, {{"content-encoding", "br"}}, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "HTTP error 404");
  EXPECT_EQ(log.capture->events().back().message,
            "failed to decompress Connect error response (br): unimplemented: unsupported compression encoding: br");
}

}  // namespace
}  // namespace codebase_snapshot_rpc::detail
