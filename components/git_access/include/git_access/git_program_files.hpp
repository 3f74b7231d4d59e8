// The git program as the review context and the git queries run it on a
// workspace's repository: the check made before it starts, and the
// arguments it always gets.
//
// git opens the files of its repository without looking at what they are, so
// a FIFO planted where it expects a file holds it, and whoever waits for it,
// for ever; a device such as /dev/zero is read without end. `check_before_git`
// finds the repository git itself would find from `dir` (searching parent
// directories, as git does) and checks what the command reads (see
// `GitReads`), on the runtime's blocking pool. No repository there passes:
// git reports that in its own words.
//
// Thread safety: reentrant; the check is awaited inside a task of the runtime.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "git_access/git_error.hpp"
#include "git_access/repository_files.hpp"

namespace varno::git {

// What one call of the git program reads in a repository.
struct GitReads {
  // The groups of files of the git directory (see repository_files.hpp).
  RepoFiles files = RepoFiles::Open;
  // The revisions the call gives git (names or ids), whose refs it resolves.
  std::vector<std::string> revisions;
  // The worktree's ".gitattributes" files, which any diff and attribute
  // query reads.
  bool attributes = false;
  // The worktree's ".gitignore" files, which a listing of untracked files
  // reads in every directory it enters.
  bool untracked = false;
  // ".gitmodules", and every repository nested in the worktree, whose files
  // git reads as it compares submodules (with these same reads).
  bool submodules = false;
  // The command is "git log", which reads every ref to decorate the commits
  // when the configuration's "log.decorate" asks for it.
  bool log = false;
};

// Fails with "not a regular file: {path}" (or the error of reading the
// repository's ".git" or "commondir" file, or a malformed packed-refs).
base::rt::Task<GitResult<void>> check_before_git(std::filesystem::path dir, GitReads reads);

// The arguments of a git command on a workspace's repository: `args` after
// "-c core.fsmonitor=false", so that a file system monitor the repository's
// configuration names is never started.
std::vector<std::string> git_program_args(std::vector<std::string> args);

}  // namespace varno::git
