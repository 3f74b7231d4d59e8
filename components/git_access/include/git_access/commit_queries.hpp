// History queries of the editor's git client: a first-parent chain with the
// files of each commit, HEAD, a stable old commit, one readable file of a
// commit, the number of commits and a commit's existence.
//
// Every query answers a value or a `GitError` whose `text` is the whole text
// shown to the caller: a fixed phrase ("Failed to find commit") where the
// query names one, otherwise `libgit2_error_text` of the failed call, read
// at once after it. Commit ids come parsed: the caller rejects any text that
// is not a whole id before it asks.
//
// Thread safety: each function runs on the calling thread on a repository
// handle the caller holds exclusively for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_access/commit_files.hpp"
#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git {

struct CommitChainEntry {
  std::string sha;
  double date = 0;  // committer time in milliseconds (zone offset not applied)
  std::string message;
  std::string author;
  std::vector<std::string> parents;
  std::vector<CommitFileEntry> files;
};

struct CommitVerifyData {
  std::int64_t commit_time = 0;
  std::string file_content;
  std::string file_path;
};

// libgit2's last error after a call returned `code`: its message, then
// "; class=Name (n)" and "; code=Name (n)" where libgit2 names them.
std::string libgit2_error_text(int code);
// The same text of an error recorded from libgit2 (or of our own reading,
// with its class and code).
std::string libgit2_error_text(const GitError& error);

// One chain entry for `id`; its file list only when given `files`, the
// chain's reader. Errors: "Failed to find commit", "Failed to get commit
// tree" or a libgit2 error text.
GitResult<CommitChainEntry> commit_chain_entry(git_repository& repo, const Oid& id, ChainFiles* files);

// HEAD's commit id; none when HEAD is unborn or missing.
GitResult<std::optional<std::string>> repo_head_sha(git_repository& repo);

// The newest first-parent ancestor of HEAD committed at or before
// `now_seconds` - 30 days that changes a path, with the fall-backs to the
// root commit and to the newest commit that changes anything.
GitResult<std::string> verify_commit(git_repository& repo, std::int64_t now_seconds);

// The committer time of `id` and the first 1000 bytes (decoded, lossy) of
// one non-empty text file: the byte-wise first changed path, else the first
// found by a walk of the whole tree (then only the entry's name).
GitResult<CommitVerifyData> commit_verify_data(git_repository& repo, const Oid& id);

// Commits reachable from HEAD; a failed walk step ends the walk with its
// error. Saturates at 2147483647. Without a commit graph each commit is read
// as stored for its parents alone, unchecked against its id and outside the
// library's object cache (whose walk reads, checks and keeps every commit).
GitResult<std::int32_t> total_commit_count(git_repository& repo);

// Succeeds when `id` names a commit ("Failed to find commit").
GitResult<void> commit_exists(git_repository& repo, const Oid& id);

}  // namespace varno::git
