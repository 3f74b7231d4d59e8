// Moving an in-memory index to another commit, and the insertion pass that
// turns a list of changed paths into overlay slots (shared with the worktree
// update of an index).
//
// A reset empties the overlay (stale base documents included), diffs the
// trees of the base's commit and the requested one, and indexes the added
// and modified files as overlay documents; the index then answers for the
// requested commit.
//
// Thread safety: the caller holds the index exclusively for the whole call;
// only the document reading runs in parallel, on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "index_build/index_worker_pool.hpp"
#include "overlay_index/memory_index.hpp"
#include "git_access/tree_diff.hpp"

namespace varno {

// One changed path handed to an insertion pass.
struct PendingDocument {
  std::string_view path;
  git::TreeChangeKind kind;
};

// Records the changes in the overlay (exclusive use): deleted paths clear
// their live slot and hide their base document; added and modified paths get
// a new slot (superseding an earlier one) and join the batch. Stops with the
// pending limit error (carrying changes.size()) when the batch reaches
// `limit`, or when a new path no longer fits the path interner. The stale
// list is sorted on every way out.
std::expected<std::vector<Index::Item>, PendingLimitError> insert_pending_documents(
    Index& index, std::span<const PendingDocument> changes, std::optional<std::size_t> limit);

struct ResetError {
  // The tree diff failed (the library's error, unchanged), or the pass
  // reached its limit.
  std::variant<git::GitError, PendingLimitError> error;

  bool is_pending_limit() const { return std::holds_alternative<PendingLimitError>(error); }
  std::string message() const;
};

// Makes `index` answer for `commit_id`. Returns the number of documents
// added. `repository` is a handle of the workspace's repository.
std::expected<std::size_t, ResetError> reset_to_commit(Index& index, git_repository& repository,
                                                       const git::Oid& commit_id, IndexWorkerPool& pool,
                                                       std::optional<std::size_t> limit);

}  // namespace varno
