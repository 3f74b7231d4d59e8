#include "text.hpp"

namespace ignore::text {

std::string_view trim_trailing_spaces(std::string_view s) {
  std::size_t trailing_from = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (trailing_from == std::string_view::npos) trailing_from = i;
      continue;
    }
    // An escaped character, a space included, is part of the glob; a
    // backslash ending the line escapes nothing and ends the trimming.
    if (s[i] == '\\' && ++i == s.size()) return s;
    trailing_from = std::string_view::npos;
  }
  return trailing_from == std::string_view::npos ? s : s.substr(0, trailing_from);
}

}  // namespace ignore::text
