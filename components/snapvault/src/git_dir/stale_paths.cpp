#include "snapvault/git_dir/stale_paths.hpp"

#include "snapvault/git_component.hpp"

namespace snapvault::git_dir {
namespace {

// Whether the first ".git" component is the path's first component; none
// when the path has no such component.
std::optional<bool> first_git_component_is_top(std::string_view path) {
  const auto index = git_component_index(path);
  if (!index) return std::nullopt;
  return *index == 0;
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
