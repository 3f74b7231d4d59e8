// The files of a git directory that libgit2 or the git program open for us,
// checked before either is handed the repository.
//
// A workspace can plant a FIFO, socket or device where git expects a file;
// opening one for reading waits for ever (a FIFO without a writer) or reads
// without end (a device). Neither libgit2 nor git checks, so every caller
// that lets them read a workspace's repository first finds its directories
// with `find_git_dirs` (which reads only regular files itself) and checks
// the groups of files the call needs with `check_repository_files`.
//
// Thread safety: reentrant; nothing here keeps state.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "git_access/git_dirs.hpp"
#include "git_access/git_error.hpp"

namespace varno::git {

// The groups of files in a git directory that libgit2 or the git program
// read for a caller:
//   Open     the worktree's ".git" file, "commondir", "gitdir", "config" (git
//            directory and common directory), "config.worktree", "HEAD"
//   Refs     "packed-refs" and every entry under "refs/" (common directory
//            and the worktree's own)
//   Index    "index", "sharedindex.*", and the ignore and attribute rules a
//            comparison of the worktree with the index reads: "info/exclude",
//            "info/attributes" (common directory)
//   Objects  "objects/info/alternates" and the alternates it names in turn,
//            "objects/info/commit-graph", the entries of "objects/pack/" of
//            every object directory
//   Attributes  "info/attributes" (common directory) alone, for a comparison
//            of two trees, which reads the attributes but never the index
enum class RepoFiles : unsigned { Open = 1, Refs = 2, Index = 4, Objects = 8, Attributes = 16, All = 31 };

constexpr RepoFiles operator|(RepoFiles a, RepoFiles b) {
  return static_cast<RepoFiles>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr RepoFiles operator&(RepoFiles a, RepoFiles b) {
  return static_cast<RepoFiles>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr bool has_any(RepoFiles set, RepoFiles group) { return (set & group) != RepoFiles{}; }

// Finds the git directory and common directory for `path` as git does: a
// worktree with a ".git" directory or a ".git" file ("gitdir: <dir>"), or a
// git directory itself; with `search_up`, its parent directories too (not
// across file systems). Reads only regular files and never goes through
// libgit2. The directories come back absolute, with links resolved.
// Fails with "not a regular file: {path}" when the ".git" or "commondir"
// file it must read is not one, and with a not-found error when no
// repository is there.
GitResult<GitDirs> find_git_dirs(const std::filesystem::path& path, bool search_up);

// Fails with "not a regular file: {path}" when a file of the named groups
// exists and is not a regular file once links are followed (FIFO, socket,
// device, a directory where a file belongs). A missing file is fine.
GitResult<void> check_repository_files(const GitDirs& dirs, RepoFiles what);

// Fails with "not a regular file: {path}" when a ".gitattributes" file an
// attribute lookup for one of `paths` (worktree-relative, "/"-separated)
// reads is not a regular file: the worktree root's and those of the
// directories on the way to each path. libgit2 reads them whenever a diff
// decides between text and binary.
GitResult<void> check_attribute_files(const std::filesystem::path& worktree, const std::vector<std::string>& paths);

}  // namespace varno::git
