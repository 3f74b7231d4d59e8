// Small byte-text helpers shared by the ignore sources.
#pragma once

#include <string_view>

namespace ignore::text {

bool is_valid_utf8(std::string_view s);

// Removes trailing characters with the Unicode White_Space property.
std::string_view trim_trailing_white_space(std::string_view s);

}  // namespace ignore::text
