// ".git" components of worktree-relative, "/"-separated paths: the name in
// any ASCII letter case (git refuses all of them in a tree).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace snapvault {

inline bool is_git_component(std::string_view component) {
  // Only letters are folded: the leading byte must be a real '.'.
  return component.size() == 4 && component[0] == '.' && (component[1] | 0x20) == 'g' &&
         (component[2] | 0x20) == 'i' && (component[3] | 0x20) == 't';
}

// The index (0-based) of the first ".git" component; none without one.
inline std::optional<std::size_t> git_component_index(std::string_view path) {
  std::size_t index = 0;
  for (std::size_t start = 0;; ++index) {
    const std::size_t slash = path.find('/', start);
    if (is_git_component(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return index;
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

inline bool has_git_component(std::string_view path) { return git_component_index(path).has_value(); }

}  // namespace snapvault
