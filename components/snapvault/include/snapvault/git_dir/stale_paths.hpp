// Index entries that must leave a snapshot index because they belong to a git
// directory that is no longer captured.
//
// An entry is stale when it is not already marked for removal and some path
// component is ".git" in any letter case; an entry under the top-level ".git"
// stays while the current capture still holds its exact path. Entries under a
// nested repository's git directory are always stale.
//
// Thread safety: the sequence borrows the entries and the captured set; use
// it on one thread while they live.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "snapvault/index/git_index.hpp"

namespace snapvault::git_dir {

// The in-memory flag of an index entry that is being removed.
inline constexpr std::uint32_t kEntryRemoveFlag = index::kEntryRemoved;

struct IndexEntryPath {
  std::string_view path;
  std::uint32_t flags = 0;
};

// A lazy sequence of the stale paths, in index order; each a fresh copy.
class StaleGitDirPaths {
 public:
  StaleGitDirPaths(std::span<const IndexEntryPath> entries, const std::unordered_set<std::string>& captured)
      : entries_(entries), captured_(captured) {}

  std::optional<std::string> next();

 private:
  std::span<const IndexEntryPath> entries_;
  const std::unordered_set<std::string>& captured_;
  std::size_t at_ = 0;
};

inline StaleGitDirPaths stale_git_dir_paths(std::span<const IndexEntryPath> entries,
                                            const std::unordered_set<std::string>& captured) {
  return StaleGitDirPaths(entries, captured);
}

}  // namespace snapvault::git_dir
