#include "snapvault/git_dir/stale_paths.hpp"

namespace snapvault::git_dir {
namespace {

bool is_git_component(std::string_view c) {
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  return c.size() == 4 && c[0] == '.' && lower(c[1]) == 'g' && lower(c[2]) == 'i' && lower(c[3]) == 't';
}

// Whether the first ".git" component is the path's first component; none
// when the path has no such component.
std::optional<bool> first_git_component_is_top(std::string_view path) {
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (is_git_component(component)) return first;
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
    first = false;
  }
}

}  // namespace

std::optional<std::string> StaleGitDirPaths::next() {
  while (at_ < entries_.size()) {
    const IndexEntryPath& entry = entries_[at_++];
    if ((entry.flags & kEntryRemoveFlag) != 0) continue;
    const auto top = first_git_component_is_top(entry.path);
    if (!top) continue;
    if (!*top || captured_.empty() || !captured_.contains(std::string(entry.path))) return std::string(entry.path);
  }
  return std::nullopt;
}

}  // namespace snapvault::git_dir
