// Where a repository's git directory and common directory are, found from a
// worktree's ".git" (a directory, or a file naming one with "gitdir: ").
//
// Thread safety: reentrant.
#pragma once

#include <filesystem>

#include "git_access/git_error.hpp"

namespace varno::git {

struct GitDirs {
  std::filesystem::path git_dir;     // holds HEAD and the index
  std::filesystem::path common_dir;  // holds objects and refs; the git dir itself outside linked worktrees
  std::filesystem::path worktree;    // empty for a bare repository, or when found from its git directory
};

// Opens the repository at `worktree` without searching parent directories.
GitResult<GitDirs> discover_git_dirs(const std::filesystem::path& worktree);

}  // namespace varno::git
