// Bringing a workspace's current index up to date with the worktree changes
// that file events recorded: refresh the status cache after git operations,
// take the pending changes, expand changed directories into their files,
// drop ignored files, and apply the rest to the index as pending documents,
// or, beyond `max_changed_paths`, throw the index away and bootstrap again.
// A workspace left without an index by a bootstrap that failed on what it
// read (reason "failed", not a limit) is bootstrapped again by the refresh
// of its next file events.
//
// Thread safety: `refresh` runs on an index-pool thread and blocks it. One
// refresh of a manager runs at a time (`refresh_mutex`); a later one waits
// for it. The index is taken out of `current` while it is updated, so a
// query in that window answers that there is no index.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "index_manager/manager.hpp"
#include "overlay_index/pending_changes.hpp"

struct git_repository;

namespace varno {

void refresh(IndexManager& manager);

// Queues one background refresh unless one queued this way is waiting or
// running.
void queue_refresh(const std::shared_ptr<IndexManager>& manager);
// Queues a refresh unconditionally.
void spawn_refresh_job(std::shared_ptr<IndexManager> manager);

// Checks the dirty entries of `events` against the worktree's ignore rules:
// excluded paths (and paths whose check fails) are removed. Every entry is
// left clean, also when the manager has no exclusion matcher.
void drop_ignored_events(IndexManager& manager, git_repository& repository, PendingMap& events);

// Adds the regular files below `dir` that the builder accepts as dirty
// `Created` entries (an entry already present is only marked dirty); counts
// them in `counter`. Symbolic links inside are not followed.
void expand_directory(const std::filesystem::path& dir, IndexManager& manager, PendingMap& events,
                      std::size_t& counter);

// Brings the status cache up to date for the paths of `events`.
void update_status_cache(StatusCache& cache, git_repository& repository, const PendingMap& events);

}  // namespace varno
