// Making a freshly opened on-disk index the manager's current index, moved
// to HEAD and carrying the worktree's uncommitted state (tracked changes,
// untracked files, and the same inside every submodule) as pending
// documents; the worktree status cache is refilled from the same list.
//
// Thread safety: runs on one index-pool thread; the new index stays private
// until the final swap under `current`'s write lock, so queries keep using
// the old index throughout.
#pragma once

#include <expected>
#include <vector>

#include "ngram_index/disk_index.hpp"
#include "git_access/git_oid.hpp"
#include "index_manager/manager.hpp"
#include "index_manager/manager_error.hpp"
#include "git_access/worktree_status.hpp"

namespace varno {

// Wraps `base` into a new index, resets it to `head`, adds the worktree, and
// swaps it in. On failure `current` is unchanged; pending entries taken at
// the start are put back (clean) so that no recorded change is lost.
std::expected<void, IndexManagerError> reset_index_to_head(IndexManager& manager, const git::Oid& head,
                                                           DiskIndexPtr base);

WorktreeStatus worktree_status_of(const git::ChangedFile& change);

// Empties the cache, marks it valid and fills it from `changes` in order
// (a later entry for a path wins).
void replace_status_cache(StatusCache& cache, const std::vector<git::ChangedFile>& changes);

}  // namespace varno
