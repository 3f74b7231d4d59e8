// Component map (codebase_snapshot_manager): the object behind one snapshot
// client, above the level of one codebase.
//   manager.hpp            `CodebaseSnapshotManager`: construction, codebase
//                          registration and removal, change routing, snapshot
//                          requests, pending-change marks
//   codebase_table.hpp     the lock-free codebase table and change routing
//   async_snapshotter.hpp  requests to one codebase's worker from a task
//   pending_marks.hpp      which codebases must scan fully next time
//   codebase_kind.hpp      built-in ignore rules by codebase kind
//   commit_metadata.hpp    the metadata block of a snapshot commit, read back
//   errors.hpp             `ManagerError`, `OperationError`
//
// Data flow. Building the manager removes a legacy snapshots directory,
// wipes a store over its clean-up budget, takes the operational budget's
// start-up status, starts the "storage-budget-monitor" thread and, when
// asked, the file watcher with its "file-watcher-drain" thread. Registering
// a codebase starts its "snapvault-worker" thread, awaits its start-up
// snapshot, publishes it in the codebase table and watches its root.
// Changed paths (from the editor or the drain thread) are routed by root and
// queued on the workers' change buffers. A snapshot request sends a closure
// to the codebase's worker and awaits the new commit; a codebase that may
// have missed changes (new, watcher unhealthy or overflowing, operations
// paused) carries a pending-change mark and gets a full scan instead. While
// the store is over its operational budget, snapshots answer null ids and
// changes are dropped (the marks make up for them later).
//
// Thread safety: every operation may run concurrently from any thread. The
// codebase table is read without a lock and written by compare-and-swap;
// the file-watcher mutex is taken before the pending-marks mutex whenever
// both are held. The manager lives in a shared pointer; asynchronous
// operations keep it alive until they end. Dropping it ends every worker
// (once the requests still holding their senders are answered), the monitor
// and the watcher; the drain thread ends by itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log_dispatch.hpp"
#include "base/runtime.hpp"
#include "codebase_snapshot_budget/budget_state.hpp"
#include "codebase_snapshot_budget/monitor.hpp"
#include "codebase_snapshot_budget/storage_probe.hpp"
#include "codebase_snapshot_manager/codebase_table.hpp"
#include "codebase_snapshot_manager/errors.hpp"
#include "codebase_snapshot_manager/pending_marks.hpp"
#include "codebase_snapshot_watch/drain.hpp"
#include "codebase_snapshot_watch/file_watcher.hpp"
#include "snapvault/engine/worker.hpp"
#include "snapvault/oid.hpp"

namespace codebase_snapshot_manager {

inline constexpr std::string_view kManagerLogTarget = "codebase_snapshot::manager";

struct CodebaseSpec {
  std::string codebase_uuid;
  std::string path;        // as the editor gave it; relative paths are taken from the current directory
  std::uint32_t kind = 0;  // 6 to 11 bring built-in ignore rules
};

struct SnapshotIds {
  snapvault::Oid commit_id;
  snapvault::Oid tree_id;
};

struct ManagerOptions {
  std::filesystem::path base_dir;
  // The client's log dispatcher: current while the manager is built and on
  // every thread it starts. None keeps the process-wide one.
  std::shared_ptr<base::log::Dispatcher> dispatcher;
  bool enable_file_watcher = false;

  // Seams for tests. The storage figures (null: the real file system).
  std::shared_ptr<const codebase_snapshot_budget::StorageProbe> storage_probe;
  // The body of a codebase's worker thread (empty: the snapshotter worker).
  std::function<void(snapvault::SnapshotterWorkerStart)> run_worker;
  // Starts a worker's named thread (empty: `base::spawn_thread`).
  std::function<std::expected<std::thread, std::string>(std::string, std::function<void()>)> start_thread;
};

class WorkerRegistry;

class CodebaseSnapshotManager : public std::enable_shared_from_this<CodebaseSnapshotManager> {
 public:
  // Never fails: a monitor, watcher or drain thread that cannot be started is
  // logged and done without.
  static std::shared_ptr<CodebaseSnapshotManager> create(ManagerOptions options);
  ~CodebaseSnapshotManager();
  CodebaseSnapshotManager(const CodebaseSnapshotManager&) = delete;
  CodebaseSnapshotManager& operator=(const CodebaseSnapshotManager&) = delete;

  // Starts the codebase's worker, awaits its start-up snapshot, publishes it
  // and watches its path. A uuid already registered (with a running worker)
  // succeeds at once. A codebase of the same store whose worker runs for
  // another manager of this process (another client) is shared: both send
  // to that one worker, which keeps the root, rules and storage pause of the
  // registration that started it. `Engine` errors: a uuid that is empty or
  // not one plain path component, a worker thread that cannot start, a failed
  // or panicking start-up, a codebase whose snapshotter runs in another
  // process (`RuntimeError::CodebaseInUse`); nothing is published then. A
  // codebase whose worker is still starting or retiring is waited for first.
  base::rt::Task<std::expected<void, ManagerError>> add_codebase(CodebaseSpec spec);

  // Takes the codebase out of the table (its worker ends once the last
  // request holding it is answered, unless another client shares it),
  // forgets its mark, and unwatches its path unless another codebase still
  // uses it. Unknown uuids do nothing.
  void remove_codebase(const std::string& codebase_uuid);

  // Every registered uuid, in no defined order.
  std::vector<std::string> codebase_uuids() const;
  // One load of the codebase table.
  std::shared_ptr<const CodebaseMap> codebases() const { return table_->load(); }

  // Queues changed absolute paths on the codebases whose roots hold them.
  // While paused, drops them (marking every codebase when the watcher is
  // enabled). Fails with `WorkerChannelClosed` when a worker has ended;
  // every other codebase still gets its paths.
  std::expected<void, ManagerError> record_changes(const std::vector<std::string>& paths);

  // Takes one snapshot of the codebase. `message` only says why (its
  // metadata block's reason; `Manual` without one); it never becomes the
  // commit message. While paused: null ids, nothing sent.
  base::rt::Task<std::expected<SnapshotIds, ManagerError>> snapshot(std::string codebase_uuid, std::string message);

  // With the watcher enabled: marks every codebase when the watcher is
  // missing or unhealthy, or once per reconciliation it requested.
  void reconcile_pending_marks();
  PendingMarks& pending_marks() { return *marks_; }

  const std::shared_ptr<codebase_snapshot_budget::StorageBudgetState>& budget() const { return budget_; }
  const std::filesystem::path& base_dir() const { return base_dir_; }
  bool file_watcher_enabled() const { return file_watcher_enabled_; }
  bool has_file_watcher() const;
  std::vector<std::string> watched_roots() const;

  // The client's close, in this order: clears the status callback, unwatches
  // every root, asks the drain thread to end, empties the codebase table
  // (each worker ends once its last request is answered; nothing waits for
  // them) and forgets every mark. The monitor keeps running. The manager
  // stays usable; closing twice is harmless.
  void close();

 private:
  explicit CodebaseSnapshotManager(ManagerOptions options);
  void start_file_watcher();
  void mark_all();
  void watch_registered_path(const std::expected<std::string, std::string>& absolute_path);
  // The codebase's directory in the store, as the process's worker registry
  // knows it.
  std::string store_dir(const std::string& codebase_uuid) const;
  std::expected<std::shared_ptr<WorkerLife>, ManagerError> start_worker(
      const CodebaseSpec& spec, const std::string& store_dir, snapvault::CommandReceiver commands,
      base::rt::OneshotSender<snapvault::StartupOutcome> startup_reply, std::shared_ptr<WorkerLife> life,
      std::shared_ptr<std::string> resolved_path);
  static base::rt::Task<std::expected<void, ManagerError>> add_codebase_task(
      std::shared_ptr<CodebaseSnapshotManager> self, CodebaseSpec spec);
  static base::rt::Task<std::expected<SnapshotIds, ManagerError>> snapshot_task(
      std::shared_ptr<CodebaseSnapshotManager> self, std::string codebase_uuid, std::string message);

  ManagerOptions options_;
  std::filesystem::path base_dir_;
  std::filesystem::path resolved_base_dir_;
  bool file_watcher_enabled_ = false;
  std::shared_ptr<CodebaseTable> table_ = std::make_shared<CodebaseTable>();
  std::shared_ptr<PendingMarks> marks_ = std::make_shared<PendingMarks>();
  std::shared_ptr<WorkerRegistry> workers_;
  std::shared_ptr<codebase_snapshot_budget::StorageBudgetState> budget_;
  std::optional<codebase_snapshot_budget::StorageBudgetMonitor> monitor_;

  mutable std::mutex file_watcher_mutex_;
  std::optional<codebase_snapshot_watch::FileWatcher> file_watcher_;
  std::optional<codebase_snapshot_watch::DrainThread> drain_thread_;
};

}  // namespace codebase_snapshot_manager
