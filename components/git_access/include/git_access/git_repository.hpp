// Component map (git_access): every libgit2 call of the search index.
//   git_repository.hpp  owned handles, the one libgit2 initialisation, opening
//   repository_files.hpp finding the git directories, and the files of them
//                       checked before libgit2 reads them
//   git_oid.hpp         the one object id type and its hex form
//   git_error.hpp       the component's error
//   blob.hpp            size-capped blob reads, tree entries by path
//   tree_walk.hpp, tree_walk_workers.hpp, tree_diff.hpp, worktree_status.hpp,
//   submodule_list.hpp  walking, diffing and status of trees and worktrees
//   repository_info.hpp HEAD, branch tips, ignore rules, the git index
//   repo_access.hpp     cache directory, revisions, commit counting, and the
//                       per-thread handles queries read blobs through
//   commit_queries.hpp  the editor's history queries: commit chains, HEAD,
//                       verification data, commit count
// Data flow: a caller opens a `Repository`, derives one handle per thread
// and reads through it; nothing here calls back into the layers above.
// Thread safety: handles belong to one thread; functions take the caller's.
//
// Owned libgit2 handles and repository opening.
//
// A git_repository handle is not thread-safe: every thread that reads objects
// opens (or derives) its own handle. `ensure_git_library` initialises libgit2
// once per process and registers the repository extensions a modern git
// writes, so that such repositories open.
//
// Thread safety: the functions may be called from any thread; each returned
// handle belongs to the caller.
#pragma once

#include <git2.h>

#include <filesystem>
#include <memory>

#include "git_access/git_error.hpp"
#include "git_access/repository_files.hpp"

namespace varno::git {

template <auto Free>
struct GitDeleter {
  template <typename T>
  void operator()(T* p) const noexcept { Free(p); }
};

using Repository = std::unique_ptr<git_repository, GitDeleter<git_repository_free>>;
using Object = std::unique_ptr<git_object, GitDeleter<git_object_free>>;
using Commit = std::unique_ptr<git_commit, GitDeleter<git_commit_free>>;
using Tree = std::unique_ptr<git_tree, GitDeleter<git_tree_free>>;
using TreeEntry = std::unique_ptr<git_tree_entry, GitDeleter<git_tree_entry_free>>;
using Reference = std::unique_ptr<git_reference, GitDeleter<git_reference_free>>;
using Odb = std::unique_ptr<git_odb, GitDeleter<git_odb_free>>;
using OdbObject = std::unique_ptr<git_odb_object, GitDeleter<git_odb_object_free>>;
using Config = std::unique_ptr<git_config, GitDeleter<git_config_free>>;
using StatusList = std::unique_ptr<git_status_list, GitDeleter<git_status_list_free>>;
using Revwalk = std::unique_ptr<git_revwalk, GitDeleter<git_revwalk_free>>;
using Index = std::unique_ptr<git_index, GitDeleter<git_index_free>>;
using ReferenceIterator = std::unique_ptr<git_reference_iterator, GitDeleter<git_reference_iterator_free>>;

// Initialises libgit2 (once) and registers the extensions we accept.
void ensure_git_library();

// Opens the repository whose worktree or git directory is `path`, without
// searching parent directories. The files libgit2 reads to open it, and the
// groups `needs` names besides, are checked first (see repository_files.hpp):
// a caller names what its work will read, so that a planted file fails the
// call with its path rather than blocking it. The handle reads objects
// through libgit2's own backends, except that each loose object is looked at
// before it is opened: one that is not a regular file fails the read with
// "not a regular file: {path}".
GitResult<Repository> open_repository(const std::filesystem::path& path, RepoFiles needs = RepoFiles::Open);
// As `open_repository`, but `path` may also lie inside the worktree: parent
// directories are searched as git does.
GitResult<Repository> open_repository_searching_up(const std::filesystem::path& path,
                                                   RepoFiles needs = RepoFiles::Open);

// The git directory and common directory of an open repository.
GitDirs repository_dirs(git_repository& repository);

// Checks the groups `what` of an open repository's files again, for a handle
// kept across calls while the workspace may change under it.
GitResult<void> check_repository_files(git_repository& repository, RepoFiles what);

// A second handle to the same repository for another thread.
GitResult<Repository> reopen_repository(git_repository& shared);

}  // namespace varno::git
