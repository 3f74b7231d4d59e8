// The small repository operations shared by the search index, its manager
// and the query engine: where a repository keeps its search indexes, revision
// parsing, the default branch, commit counting, and size-capped blob reads
// through per-thread handles.
//
// Thread safety: every function runs on the calling thread. A
// `ThreadRepository` belongs to one thread; derive one per thread from the
// shared handle rather than sharing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "git_access/blob.hpp"
#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git {


// <git dir>/dorvil/varno, created with its parents (mode 0777 before the
// umask). The git dir is <root>/.git when that is a directory, else the
// repository's common git directory, canonicalized. A root that is no
// repository fails with a not-found error "failed to open Git repository: ...".
GitResult<std::filesystem::path> index_cache_dir(const std::filesystem::path& root);

// Resolves a revision naming exactly one object (also "<rev>^!"); ranges and
// exclusions fail with "unexpected rev-parse range". Not peeled.
GitResult<Oid> rev_parse_single(git_repository& repository, std::string_view revision);

// The first of remotes/origin/HEAD, origin/main, origin/master, main, master
// that resolves; else "could not find default branch for repository".
GitResult<Oid> default_branch(git_repository& repository);

// Number of commits reachable from `commit_id` (all parents, the commit
// itself included).
GitResult<std::uint64_t> count_commits_from(git_repository& repository, std::span<const std::uint8_t> commit_id);

// A repository handle owned by one thread, with the tree of the commit whose
// blobs it reads.
struct ThreadRepository {
  Repository repository;
  Tree tree;
};

// Derives a handle from `shared` (or opens `path` without one) and looks up
// `commit`'s tree. None on any failure, including an id that is not a commit.
std::optional<ThreadRepository> thread_repository(git_repository* shared, const std::filesystem::path& path,
                                                  const Oid& commit);


// The entry at a "/"-separated path inside the handle's tree; none when
// absent or unreadable.
std::optional<TreeEntryInfo> lookup_tree_entry(const ThreadRepository& handle, std::string_view path);

// The blob's bytes, or none when unreadable, not a blob or larger than MAX_FILE_LEN
// (`path` is for the log only).
std::optional<std::string> read_blob(const ThreadRepository& handle, const Oid& id, std::string_view path);

}  // namespace varno::git
