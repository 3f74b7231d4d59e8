#include "base/utf8.hpp"
#include "base/white_space.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

const std::string R = "\xEF\xBF\xBD";

struct Case {
  std::string in;
  std::string lossy;
  bool valid;
};

TEST(Utf8, ValidityAndLossyDecodingTable) {
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"a\x80" "b", "a" + R + "b", false},
      {"\xC0\xAF", R + R, false},                       // overlong lead
      {"\xE0\x80\x80", R + R + R, false},               // overlong three-byte
      {"\xED\xA0\x80", R + R + R, false},               // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, false},       // above U+10FFFF
      {"\xE2\x82", R, false},                           // truncated at the end
      {"\xE2\x82" "a", R + "a", false},                 // maximal subpart is one U+FFFD
      {"\xF0\x9F\x98", R, false},
      {"\xFF\xFE", R + R, false},
      {"a\x80\x80" "b", "a" + R + R + "b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(base::decode_lossy(c.in), c.lossy) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, StreamingEqualsWholeForEveryChunking) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xE2\x82",
                                "\xF0\x9F", "\xED\xA0", "\xFF", "\xEF\xBB\xBF"};
  for (int round = 0; round < 500; ++round) {
    std::string input;
    const int count = static_cast<int>(rng() % 12);
    for (int k = 0; k < count; ++k) input += pieces[rng() % std::size(pieces)];
    std::string streamed;
    base::Utf8LossyDecoder decoder;
    std::size_t at = 0;
    while (at < input.size()) {
      const std::size_t len = 1 + rng() % 4;
      decoder.feed(std::string_view(input).substr(at, len), streamed);
      at += len;
    }
    decoder.finish(streamed);
    ASSERT_EQ(streamed, base::decode_lossy(input)) << testing::PrintToString(input);
  }
}

TEST(Utf8, StripsOneLeadingByteOrderMark) {
  for (std::size_t split = 0; split <= 6; ++split) {
    const std::string input = "\xEF\xBB\xBF\xEF\xBB\xBFx";
    base::Utf8LossyDecoder decoder(true);
    std::string out;
    decoder.feed(std::string_view(input).substr(0, split), out);
    decoder.feed(std::string_view(input).substr(split), out);
    decoder.finish(out);
    EXPECT_EQ(out, "\xEF\xBB\xBFx") << split;
  }
  base::Utf8LossyDecoder keep;
  std::string out;
  keep.feed("\xEF\xBB\xBFx", out);
  EXPECT_EQ(out, "\xEF\xBB\xBFx");
}

}  // namespace

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(base::trim_white_space(" \t\n\xC2\xA0" "a b\xE3\x80\x80\r\n"), "a b");
  EXPECT_EQ(base::trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
  EXPECT_EQ(base::trim_white_space("\xA0x\xA0"), "\xA0x\xA0");                // stray bytes stay
  EXPECT_EQ(base::trim_white_space(" \xE2\x80\xA9 "), "");
}
