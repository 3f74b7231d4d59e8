// What the search index asks of a repository besides its objects: where its
// worktree and git directory are, what HEAD points at, the local branch
// tips, ignore rules, the git index's entries, and whether a path is a
// repository with a worktree at all.
//
// Thread safety: every function runs on the calling thread with the caller's
// handle; a `GitIndex` belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git {

// The worktree directory (with a trailing "/"), none for a bare repository.
std::optional<std::filesystem::path> worktree_dir(git_repository& repository);
// The repository's own git directory (with a trailing "/").
std::filesystem::path git_dir(git_repository& repository);

// Where HEAD points: the branch (full reference name) when HEAD names an
// existing branch, and the commit when it resolves to one. A detached HEAD
// has a commit and no branch; an unborn branch or unreadable HEAD neither.
struct HeadRef {
  std::optional<std::string> branch;
  std::optional<Oid> commit;
};
HeadRef read_head_ref(git_repository& repository);

// The object HEAD resolves to; the error when it does not resolve.
GitResult<Oid> resolve_head(git_repository& repository);

// The tree id of commit `commit`, and a tree by its id.
GitResult<Oid> commit_tree_id(git_repository& repository, const Oid& commit);
GitResult<Tree> lookup_tree(git_repository& repository, const Oid& tree);

// Commit of each local branch (refs/heads/*) that peels to one.
GitResult<std::vector<Oid>> local_branch_commits(git_repository& repository);


// The git index (staging area) of a repository.
class GitIndex {
 public:
  struct Entry {
    std::uint64_t file_size;
    bool skip_worktree;
  };
  // None when the index file is truncated or cannot be read.
  static std::optional<GitIndex> open(git_repository& repository);

  bool tracks(const std::string& path) const;
  std::vector<Entry> entries() const;

 private:
  explicit GitIndex(Index index) : index_(std::move(index)) {}
  Index index_;
};

// Why a path cannot be indexed: none for a repository with a worktree and a
// readable git index; "cannot index repository without Git" when no
// repository opens there (parents are not searched), "not a regular file:
// {path}" when a file its set-up reads (configuration and its includes, HEAD
// and its branch, the index)
// is not one, "no worktree associated with repository" for a bare one, the
// git index's error otherwise.
std::optional<std::string> refuse_worktree(const std::filesystem::path& path);

// Bounds libgit2's memory-mapped pack windows (per window, and in total).
void limit_pack_maps(std::size_t window_bytes, std::size_t mapped_limit_bytes);

}  // namespace varno::git
