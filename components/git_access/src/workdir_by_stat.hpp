// The worktree side of a status when libgit2 must not compare the worktree
// itself.
//
// libgit2's comparison of the worktree with the index opens the .gitignore
// and .gitattributes of the root and of every directory that holds a
// tracked file, and the excludes and attributes files the configuration
// names, without asking what they are: a FIFO there stops it for ever, a
// device may never end. `unsafe_rules_file` finds such a file first.
// Without libgit2, `workdir_changes_by_stat` compares each tracked file's
// status with its index entry as git does before it reads any content: a
// file whose status differs (or that git would read again, being as new as
// the index) counts as modified, so a change is never missed, while a file
// only touched may be listed too.
//
// Thread safety: reentrant; each call reads the disk afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_repository.hpp"
#include "git_access/worktree_status.hpp"
#include "untracked_walk.hpp"

namespace varno::git::detail {

// The first rules file libgit2's worktree comparison would open that is
// not a regular file; none when all are (or are missing).
std::optional<std::filesystem::path> unsafe_rules_file(git_repository& repository, const ignore::GitWorktree& rules,
                                                       const IndexPaths& index);

// The tracked files whose worktree status differs from their index entry,
// as changes; paths in `staged` are left out (listed already).
GitResult<std::vector<ChangedFile>> workdir_changes_by_stat(git_repository& repository,
                                                            const std::filesystem::path& root,
                                                            const std::vector<std::string>& staged);

}  // namespace varno::git::detail
