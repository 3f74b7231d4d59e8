// Component map (index_manager): one workspace's index over its lifetime.
//   manager.hpp            the state (this file); manager_jobs.hpp its jobs
//   bootstrap.hpp, index_selection.hpp, manager_reset.hpp, refresh.hpp,
//   file_event.hpp         bringing the index up to date
//   index_lock.hpp         the cross-process build lock
//   manager_builder.hpp, inprocess_builder.hpp, external_builder.hpp
//                          who builds a missing index
//   query_entry.hpp        searches through the current index
// Data flow: bootstrap picks or builds a disk index -> file events and
// refreshes update its overlay -> queries read it under the read lock.
//
// The search index state of one workspace: root, limits, builder, message
// sink, the current index behind its writer-preferring lock, the pending
// worktree changes, the last HEAD seen, the worktree status cache, and the
// status reported to the host.
//
// The lifecycle operations live beside it: bootstrap (bootstrap.hpp), the
// choice and clean-up of on-disk indexes (index_selection.hpp), reset to HEAD
// (manager_reset.hpp), refresh (refresh.hpp), file events (file_event.hpp) and
// the query entry (query_entry.hpp).
//
// Thread safety: shared by reference counting between the client, its jobs,
// queries and file events. `current` is a reader/writer slot; `pending` has
// its own lock; `status_cache`, `head`, `exclusion_stack` and `last_bootstrap`
// each sit behind a mutex of their own, and no two of these locks are ever
// held together. `status` and `status_detail` are single-value atomics (last
// writer wins). `refresh_mutex` keeps refreshes of one manager apart; it is
// only ever taken first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/event_sink.hpp"
#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "ignore/git_worktree.hpp"
#include "ngram_index/index_dir.hpp"
#include "index_manager/index_lock.hpp"
#include "index_build/index_worker_pool.hpp"
#include "index_manager/manager_builder.hpp"
#include "index_manager/manager_jobs.hpp"
#include "overlay_index/memory_index.hpp"
#include "overlay_index/pending_changes.hpp"

struct git_repository;

namespace varno {

// The status a workspace reports; bytes are stable.
enum class IndexStatus : std::uint8_t { Pending = 0, TooLarge = 1, BuildFailed = 2, Error = 3, Ready = 4 };

struct IndexBootstrapStatus {
  enum class State : std::uint8_t { InProgress, Succeeded, Failed };
  State state = State::InProgress;
  // For Failed: "too_large", "too_many_untracked", "failed",
  // "no_index_found", "git_open" or "retries_exhausted".
  std::string reason;

  static IndexBootstrapStatus in_progress() { return {State::InProgress, {}}; }
  static IndexBootstrapStatus succeeded() { return {State::Succeeded, {}}; }
  static IndexBootstrapStatus failed(std::string reason) { return {State::Failed, std::move(reason)}; }
  friend bool operator==(const IndexBootstrapStatus&, const IndexBootstrapStatus&) = default;
};

struct ManagerLimits {
  std::chrono::nanoseconds max_index_age_since_created = std::chrono::hours(72);
  std::chrono::nanoseconds max_index_age_since_accessed = std::chrono::hours(24);
  std::uint64_t max_dirty_before_refresh = 10;
  std::uint64_t max_pending_before_signal = 50;
  std::uint64_t max_changed_paths = 1000;
  std::uint64_t max_in_memory_documents = 10000;
  std::uint64_t max_untracked_documents = 1000;
  std::int64_t max_index_revision_diff = 5000;
};

// One byte per path of the worktree status cache.
enum class WorktreeStatus : std::uint8_t { Modified = 0, Added = 1, Deleted = 2, Untracked = 3 };

struct StatusCache {
  std::unordered_map<std::string, WorktreeStatus> entries;
  bool valid = false;
};

// The last HEAD seen. Detached: no branch. Unborn or unreadable: neither.
struct HeadState {
  std::optional<std::string> branch;
  std::optional<git::Oid> commit;
};

// Reads HEAD into `state` (the branch always; the commit only when it moved
// to another commit, or away to none). Returns the new commit when it moved
// to one, none otherwise (also for a move to no commit).
std::optional<git::Oid> read_head_state(HeadState& state, git_repository& repository);

// The branch of a head state for messages ("<detached HEAD>" without one),
// and its commit as 40 hex digits (forty zeros without one).
std::string head_branch_text(const HeadState& state);
std::string head_commit_text(const HeadState& state);

// The repository's gitignore rules for worktree paths, as git applies them
// (per-directory .gitignore files, info/exclude, core.excludesFile): the
// rules that also decide the untracked files of a reset.
class WorktreeExclusions {
 public:
  // The rules for one batch of questions, each ignore file read once as
  // the batch asks; none for a repository without a worktree. A path is
  // excluded when its last matching rule, or a directory's on its way, is
  // not negated. Tracked files are not exempt.
  std::optional<ignore::GitExclusions> batch(git_repository& repository) const;
};

template <typename T>
struct Guarded {
  std::mutex mutex;
  T value;
};

struct ManagerConfig {
  std::filesystem::path root;
  std::optional<std::vector<std::string>> excludes;
  ManagerLimits limits;
  bool bare = false;
  bool with_status_cache = true;
  bool with_head_tracking = true;
  bool with_exclusions = true;
};

class IndexManager {
 public:
  // Reads HEAD when head tracking is on (sending "initialized head tracking
  // (...)"), and sets up the exclusion matcher. Fails with the repository's
  // open error when `root` is no repository.
  static git::GitResult<std::shared_ptr<IndexManager>> create(ManagerConfig config,
                                                              std::shared_ptr<IndexWorkerPool> index_pool,
                                                              std::shared_ptr<ManagerJobs> jobs,
                                                              std::shared_ptr<const IndexBuildBackend> builder,
                                                              std::shared_ptr<base::EventSink> events);

  IndexManager(ManagerConfig config, std::shared_ptr<IndexWorkerPool> index_pool, std::shared_ptr<ManagerJobs> jobs,
               std::shared_ptr<const IndexBuildBackend> builder, std::shared_ptr<base::EventSink> events);
  // Drops the index and hands the memory it leaves free back to the system:
  // the end of a workspace is the end of a phase.
  ~IndexManager();

  const std::filesystem::path root;
  const std::optional<std::vector<std::string>> excludes;
  const ManagerLimits limits;
  const bool bare;

  const std::shared_ptr<IndexWorkerPool> index_pool;
  const std::shared_ptr<ManagerJobs> jobs;
  const std::shared_ptr<const IndexBuildBackend> builder;
  const std::shared_ptr<base::EventSink> events;

  LockedSlot<Index> current;
  PendingChanges pending;
  std::unique_ptr<Guarded<StatusCache>> status_cache;       // null when absent
  std::unique_ptr<Guarded<HeadState>> head;                 // null without head tracking
  std::unique_ptr<Guarded<WorktreeExclusions>> exclusion_stack;  // null when absent

  std::atomic<std::uint8_t> status{static_cast<std::uint8_t>(IndexStatus::Pending)};
  std::atomic<std::uint64_t> status_detail{0};
  Guarded<IndexBootstrapStatus> last_bootstrap;
  // Whether the last bootstrap failed on a read of the repository or the
  // worktree (`IndexManagerError::Kind::Unreadable`), which a change of
  // files may mend; under `last_bootstrap.mutex`.
  bool last_bootstrap_failed_on_read = false;
  std::atomic<std::uint64_t> bootstrap_generation{0};
  std::atomic<bool> refresh_queued{false};
  // Non-zero while a refresh has the index out of `current` (to update it,
  // or dropped for a full reset until bootstrap ends): a query finding the
  // slot empty then answers busy rather than "no index".
  std::atomic<std::uint32_t> index_taken_out{0};
  std::mutex refresh_mutex;
  // Run after every successful bootstrap job; set before the job starts.
  std::function<void()> on_bootstrapped;

  // The index cache directory, computed on first use and kept (a failure
  // too, as its text).
  const std::expected<std::filesystem::path, std::string>& cache_path();

  void set_status(IndexStatus value, std::uint64_t detail = 0) {
    status_detail.store(detail, std::memory_order_relaxed);
    status.store(static_cast<std::uint8_t>(value), std::memory_order_relaxed);
  }
  IndexBootstrapStatus bootstrap_status() {
    std::lock_guard lock(last_bootstrap.mutex);
    return last_bootstrap.value;
  }
  bool bootstrap_failed_on_read() {
    std::lock_guard lock(last_bootstrap.mutex);
    return last_bootstrap.value.state == IndexBootstrapStatus::State::Failed && last_bootstrap_failed_on_read;
  }
  // Whether an index is loaded (waits for a writer; for tests and status).
  bool has_index();

 private:
  std::once_flag cache_path_once_;
  std::expected<std::filesystem::path, std::string> cache_path_;
};

// Tells, one message each, of the worktree files `index` could not read
// since the last report: "cannot read '{path}' ({error}); left out of the
// index until it changes". Such a file is read again on its next event.
void report_unread_documents(IndexManager& manager, Index& index);

// Deletes one index directory; reports "removed disk index at '{}'" or
// "failed to remove disk index: {}".
void remove_disk_index(IndexManager& manager, DiskIndexPath entry);

}  // namespace varno
