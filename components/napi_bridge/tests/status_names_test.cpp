#include <gtest/gtest.h>

#include <string>

#include "napi_bridge/native_error.hpp"

namespace {

TEST(StatusNames, KnownCodesAndUnknown) {
  auto status_name = [](int code) { return std::string(napi_bridge::status_name(static_cast<napi_status>(code))); };
  EXPECT_EQ(status_name(0), "Ok");
  EXPECT_EQ(status_name(3), "StringExpected");
  EXPECT_EQ(status_name(9), "GenericFailure");
  EXPECT_EQ(status_name(22), "NoExternalBuffersAllowed");
  EXPECT_EQ(status_name(23), "Unknown");
  EXPECT_EQ(status_name(-1), "Unknown");
}

}  // namespace
