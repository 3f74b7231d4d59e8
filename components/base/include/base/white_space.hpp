// Trimming by the Unicode White_Space property.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

namespace base {

bool is_white_space(char32_t c);

// Removes leading and trailing White_Space characters from UTF-8 text. Bytes
// that do not form a valid character are never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace base
