#include "brel_types/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hex = brel_types::hex;

namespace {

hex::OidBytes counting() {
  hex::OidBytes b;
  for (std::uint8_t i = 0; i < 20; ++i) b[i] = i;
  return b;
}

std::string text_of(const hex::OidBytes& b) {
  const auto t = hex::encode(b);
  return std::string(t.data(), t.size());
}

TEST(Hex, EncodesLowercaseInByteOrder) {
  EXPECT_EQ(text_of(counting()), "000102030405060708090a0b0c0d0e0f10111213");
  hex::OidBytes ff;
  ff.fill(0xFF);
  EXPECT_EQ(text_of(ff), std::string(40, 'f'));
  std::string sunk;
  EXPECT_EQ(hex::encode(counting(), [&](std::string_view s) { sunk = s; return 7; }), 7);
  EXPECT_EQ(sunk, text_of(counting()));
}

TEST(Hex, DecodeTable) {
  const std::string lower = "000102030405060708090a0b0c0d0e0f10111213";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {lower, true},
      {"000102030405060708090A0B0C0D0E0F10111213", true},
      {"000102030405060708090a0B0c0D0e0F10111213", true},
      {"0x" + lower, true},
      {"0X" + lower, false},
      {lower + "1", false},            // 41: odd
      {lower.substr(0, 38), false},    // 38
      {lower + "14", false},           // 42 without prefix
      {lower.substr(0, 39) + " ", false},
      {lower.substr(0, 39) + "g", false},
      {lower.substr(0, 38) + "\xC3\xA9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = hex::decode_into(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) EXPECT_EQ(*r, counting()) << c.text;
    else EXPECT_EQ(r.error().message(), "invalid hex encoding");
  }
  hex::OidBytes mixed{0xde, 0xad, 0xbe, 0xef, 0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(hex::decode_into(text_of(mixed)).value(), mixed);
}

}  // namespace
