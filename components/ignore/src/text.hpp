// Small byte-text helpers shared by the ignore sources.
#pragma once

#include <string_view>

#include "base/utf8.hpp"

namespace ignore::text {

// Removes trailing characters with the Unicode White_Space property.
std::string_view trim_trailing_white_space(std::string_view s);

}  // namespace ignore::text
