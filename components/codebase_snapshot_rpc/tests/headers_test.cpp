#include <gtest/gtest.h>

#include <set>

#include "test_support/capture.hpp"
#include "codebase_snapshot_rpc/headers.hpp"

namespace codebase_snapshot_rpc {
namespace {

TEST(Headers, BearerValueDropsTokensWithControlCharacters) {
  EXPECT_EQ(bearer_header_value("abc").value, "Bearer abc");
  EXPECT_EQ(bearer_header_value("a\tb").value, "Bearer a\tb");
  EXPECT_EQ(bearer_header_value("t\xc3\xa9").value, "Bearer t\xc3\xa9");
  EXPECT_EQ(bearer_header_value("").value, "Bearer ");
  EXPECT_EQ(bearer_header_value("a\nb").value, "Bearer ");
  EXPECT_EQ(bearer_header_value("a\x7f").value, "Bearer ");
  EXPECT_TRUE(BearerValue::sensitive);
}

TEST(Headers, ManagedNamesAreRefusedAndTheCellKeepsItsValue) {
  HeaderCell cell(RequestHeaders::make({}).value());
  HeaderMap ok;
  ok.append("x-client", "1");
  ASSERT_TRUE(set_request_headers(cell, ok));
  for (auto name : {"authorization", "x-request-id", "x-dorvil-codebase-snapshot-rate-limit", "cookie", "te"}) {
    HeaderMap bad;
    bad.append("x-fine", "1");
    bad.append(name, "v");
    auto r = set_request_headers(cell, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("client setup failed: RequestHeaders rejects managed header `") + name +
                                       "`; see `RequestHeaders::MANAGED_NAMES` for the full list");
    EXPECT_EQ(cell.load()->map(), ok);
  }
  EXPECT_EQ(std::set<std::string_view>(RequestHeaders::MANAGED_NAMES.begin(), RequestHeaders::MANAGED_NAMES.end())
                .size(),
            19u);
}

TEST(Headers, RequestGetsExtrasThenRequestIdThenAuthorization) {
  test_support::ScopedLogCapture log;
  TokenCell token(bearer_header_value("t1"));
  HeaderMap extras;
  extras.append("connect-protocol-version", "override");
  extras.append("x-multi", "a");
  extras.append("x-multi", "b");
  HeaderCell cell(RequestHeaders::make(extras).value());

  HeaderMap request;
  request.insert("content-type", "application/proto");
  request.insert("connect-protocol-version", "1");
  apply_request_headers(request, token, cell);
  auto& e = request.entries();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0], (HeaderMap::Entry{"content-type", "application/proto"}));
  EXPECT_EQ(e[1], (HeaderMap::Entry{"connect-protocol-version", "override"}));
  EXPECT_EQ(e[2], (HeaderMap::Entry{"x-multi", "b"}));  // the last value of a repeated extra wins
  EXPECT_EQ(e[3].first, "x-request-id");
  EXPECT_EQ(e[4], (HeaderMap::Entry{"authorization", "Bearer t1"}));
  EXPECT_TRUE(log.capture->events().empty());

  store_history_auth_token(token, "line\nbreak");
  HeaderMap next;
  apply_request_headers(next, token, cell);
  EXPECT_EQ(next.first("authorization"), "Bearer ");
  EXPECT_NE(next.first("x-request-id"), request.first("x-request-id"));
}

TEST(Headers, RequestIdsAreDistinctVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = random_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Headers, EmptyExtrasWarnOncePerProcess) {
  test_support::ScopedLogCapture log;
  TokenCell token(bearer_header_value("t"));
  HeaderCell first(RequestHeaders{});
  HeaderCell second(RequestHeaders{});
  for (int i = 0; i < 3; ++i) {
    HeaderMap a, b;
    apply_request_headers(a, token, first);
    apply_request_headers(b, token, second);
  }
  auto events = log.capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Warn);
  EXPECT_EQ(events[0].target, "codebase_snapshot_rpc::layer::header");
  EXPECT_EQ(events[0].message, "RequestHeaders is empty; consumer may not have pushed yet");
  EXPECT_TRUE(events[0].fields.empty());
}

}  // namespace
}  // namespace codebase_snapshot_rpc
