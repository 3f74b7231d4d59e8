// Structural debug forms of error values: `Name`, `Name(field)` and
// `Name { a: 1, b: "x" }`, with strings quoted and escaped.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/debug_quote.hpp"

namespace snapvault {

using base::debug_quote;
// A path's text with invalid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);
inline std::string debug_path(const std::filesystem::path& path) { return debug_quote(display_path(path)); }

inline std::string debug_tuple(std::string_view name, const std::string& field) {
  return std::string(name) + "(" + field + ")";
}

std::string debug_struct(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string>> fields);

}  // namespace snapvault
