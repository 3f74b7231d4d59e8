// A repository's own configuration as git and libgit2 read it: its config
// files and every file their includes name ("include.path" and
// "includeIf.<condition>.path", to git's depth), each checked to be a
// regular file before it is read.
//
// An includeIf is followed whatever its condition: judging a condition
// would mean reading what it names (HEAD for "onbranch:", the remotes for
// "hasconfig:"), and a planted file behind a condition that happens not to
// hold is refused rather than relied upon. The user's global and system
// files are not read: a workspace cannot name them.
//
// Thread safety: reentrant; every call reads the files afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dorvilignore/git_config.hpp"
#include "git_access/git_dirs.hpp"
#include "git_access/git_error.hpp"

namespace varno::git::detail {

struct RepositoryConfig {
  dorvilignore::GitConfig entries;  // in the order git reads them

  // The last value of `section.key` (no subsection).
  std::optional<std::string> value(std::string_view section, std::string_view key) const;
  // The same as git reads a path: a leading "~" is the home directory and a
  // relative path is taken from `base` (git's working directory). None when
  // unset or empty.
  std::optional<std::filesystem::path> path(std::string_view section, std::string_view key,
                                            const std::filesystem::path& base) const;
};

// Fails with "not a regular file: {path}" when a config file of the
// repository, or a file one of their includes names, exists and is not a
// regular file. A file git would refuse to parse, or an include nested
// beyond git's depth, ends the reading there, as it ends git's: git reports
// it in its own words. (The walk is git's, see dorvilignore/git_config.hpp.)
GitResult<RepositoryConfig> read_repository_config(const GitDirs& dirs);

}  // namespace varno::git::detail
