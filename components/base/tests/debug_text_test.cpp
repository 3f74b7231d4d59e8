#include <gtest/gtest.h>

#include "base/debug_quote.hpp"
#include "base/os_error.hpp"

namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(base::debug_quote("a \"b\" \\ \n\t\r"), "\"a \\\"b\\\" \\\\ \\n\\t\\r\"");
  EXPECT_EQ(base::debug_quote(std::string_view("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
  EXPECT_EQ(base::debug_quote("\xC2\x85 \xC3\xA9"), "\"\\u{85} \xC3\xA9\"");
}

TEST(OsError, ShowsDescriptionAndNumber) {
  EXPECT_EQ(base::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(base::os_error_text(13), "Permission denied (os error 13)");
}

}  // namespace
