// Small byte-text helpers shared by the ignore sources.
#pragma once

#include <string_view>

namespace ignore::text {

// Removes the trailing spaces of a gitignore line as git does: spaces only
// (a tab or any other white space stays), and none that a backslash
// escapes, so "a\ " keeps its last space and "a\\ " loses it.
std::string_view trim_trailing_spaces(std::string_view s);

}  // namespace ignore::text
