// Which files of a worktree differ from its HEAD commit: changes staged in
// the git index, changes in the worktree, and untracked files (every file on
// its own, ignored files left out). Only regular files with UTF-8 paths are
// listed. The tracked changes are libgit2's status answer; the untracked
// files are the ones git itself lists, found with this system's own ignore
// rules (libgit2 reads some rules differently from git).
//
// Thread safety: each call reads the index, HEAD and the worktree afresh with
// a handle owned by the calling thread; nothing outlives a call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"
#include "git_access/tree_diff.hpp"
#include "ignore/git_worktree.hpp"

namespace varno::git {

struct ChangedFile {
  std::string path;  // relative to the worktree root, "/"-separated, UTF-8
  bool tracked;      // false for an untracked file
  TreeChangeKind kind;
};

// The smallest git index file that can hold a header and a checksum.
inline constexpr std::uint64_t kMinGitIndexSize = 32;

// Refuses a git index file that exists but is too short to be one. A missing
// or unreadable "index" file passes.
GitResult<void> reject_truncated_git_index(const std::filesystem::path& git_dir);

// Refuses a truncated git index file, then loads the index through libgit2
// (whose error is returned when the file cannot be read).
GitResult<void> load_git_index(git_repository& repository);

// The ignore rules git applies to the worktree: its top directory and the
// excludes file its configuration names (core.excludesFile, else git's
// default in the user's configuration directory). None for a repository
// without a worktree.
std::optional<ignore::GitWorktree> worktree_ignore_rules(git_repository& repository);

// Lists the changes of the worktree against HEAD, or against the tree of
// `baseline_commit` when given (a submodule's recorded commit, for example).
// Reports are in path order; a path staged and then changed again is
// listed once, as its staged change.
//
// A tracked worktree file the status cannot read, or that changes while it
// is hashed, does not fail the call: it is logged and listed as modified,
// so that its reader decides. Only when dozens of files fail so does the
// call fail with the status's error.
GitResult<std::vector<ChangedFile>> collect_changed_files(
    git_repository& repository, const std::optional<Oid>& baseline_commit = std::nullopt);

}  // namespace varno::git
