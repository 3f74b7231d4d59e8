#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <array>

namespace base {
namespace {

TEST(Hex, RoundTripsAndRefusesBadText) {
  const std::array<std::uint8_t, 4> bytes = {0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "009fa0ff");
  std::array<std::uint8_t, 4> back{};
  ASSERT_TRUE(from_hex("009FA0ff", back));
  EXPECT_EQ(back, bytes);
  for (const char* bad : {"009fa0f", "009fa0fff", "009fa0fg", "009fa0f ", ""})
    EXPECT_FALSE(from_hex(bad, back)) << bad;
  EXPECT_TRUE(from_hex("", std::span<std::uint8_t>{}));
}

}  // namespace
}  // namespace base
