// The check made before the git program is started on a workspace's
// repository.
//
// git opens the files of its repository without looking at what they are, so
// a FIFO planted where it expects a file holds it, and whoever waits for it,
// for ever. `check_before_git` finds the repository git itself would find
// from `dir` (searching parent directories, as git does) and checks the
// groups of files the command reads (repository_files.hpp), on the runtime's
// blocking pool. No repository there passes: git reports that in its own
// words.
//
// Thread safety: reentrant; awaited inside a task of the runtime.
#pragma once

#include <filesystem>

#include "base/runtime.hpp"
#include "git_access/git_error.hpp"
#include "git_access/repository_files.hpp"

namespace varno::git {

// Fails with "not a regular file: {path}" (or the error of reading the
// repository's ".git" or "commondir" file).
base::rt::Task<GitResult<void>> check_before_git(std::filesystem::path dir, RepoFiles what);

}  // namespace varno::git
