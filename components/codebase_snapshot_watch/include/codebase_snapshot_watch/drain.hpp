// The "file-watcher-drain" thread: empties the watcher's event queue in
// batches and hands each registered codebase its share of the changed paths.
//
// One pass takes one message (waiting without a time limit) and up to 1023
// more that are already queued, collapses equal paths, and then
//   - while snapshot work is paused (storage budget): marks every codebase
//     for a full scan and drops the batch;
//   - otherwise loads the codebase table once, routes the batch and queues
//     each codebase's relative paths on its worker; a codebase whose worker
//     has ended is marked instead ("File watcher: failed to record
//     changes"). A failure inside a pass marks every codebase, is counted
//     ("codebase_snapshot.client.file_watcher.drain_panic") and logged, and
//     the loop goes on.
// The thread ends on a stop message, when the stop channel's senders are
// gone, or when the event queue's senders are gone (the watcher dropped; then
// every codebase is marked first). What is still queued is dropped.
//
// The codebase table, routing, the pending-change marks and the workers'
// command channels belong to the snapshot manager; the loop reaches them
// through `DrainTarget`.
//
// Thread safety: `DrainTarget` and `CodebaseTableView` are called from the
// drain thread while the manager uses them from others, so they must be
// thread-safe; a view is one immutable load of the table.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/log_dispatch.hpp"
#include "codebase_snapshot_watch/file_watcher.hpp"

namespace codebase_snapshot_watch {

inline constexpr std::string_view kManagerLogTarget = "codebase_snapshot::manager";

// A message on the stop channel; its value means nothing.
using DrainStop = bool;

// Messages taken by one pass at most.
inline constexpr std::size_t kDrainBatchMessages = 1024;

struct RoutedPaths {
  std::string codebase_uuid;
  std::vector<std::string> relative_paths;
};

// One load of the codebase table.
class CodebaseTableView {
 public:
  virtual ~CodebaseTableView() = default;
  virtual std::vector<std::string> codebase_uuids() const = 0;
  // Per codebase, the changed paths relative to its root; paths under
  // `base_dir` or outside every root are left out.
  virtual std::vector<RoutedPaths> route(const std::vector<std::string>& paths, std::string_view base_dir) const = 0;
  // Queues the paths on the codebase's worker without blocking. The error is
  // the send error's text when the worker has ended. A uuid not in this view
  // drops the paths.
  virtual std::expected<void, std::string> record_changes(const std::string& codebase_uuid,
                                                          std::vector<std::string> relative_paths) const = 0;
};

class DrainTarget {
 public:
  virtual ~DrainTarget() = default;
  virtual std::shared_ptr<const CodebaseTableView> load_table() const = 0;
  // Raises the codebase's pending-change mark (its next snapshot scans fully).
  virtual void mark(const std::string& codebase_uuid) const = 0;
};

struct DrainSettings {
  // Installed as the thread's log dispatcher for its whole life; none keeps
  // the process-wide one.
  std::shared_ptr<base::log::Dispatcher> dispatcher;
  std::string base_dir;
  std::shared_ptr<const std::atomic<bool>> paused;
  std::shared_ptr<const DrainTarget> target;
};

// The thread's body; returns when the thread should end.
void drain_file_watcher_events(const DrainSettings& settings, const base::chan::Receiver<FileWatcherEvent>& events,
                               const base::chan::Receiver<DrainStop>& stop);

// The running drain thread: its stop channel's sending end and its thread,
// which is never joined (destroying the handle lets it end by itself).
class DrainThread {
 public:
  // The error is the reason the thread could not be started.
  static std::expected<DrainThread, std::string> start(DrainSettings settings,
                                                       base::chan::Receiver<FileWatcherEvent> events);
  DrainThread(DrainThread&&) = default;
  DrainThread& operator=(DrainThread&&) = delete;
  ~DrainThread();

  // Asks the thread to end after its current pass.
  void stop() const {
    if (stop_) (void)stop_->try_send(true);
  }

 private:
  DrainThread(std::optional<base::chan::Sender<DrainStop>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  std::optional<base::chan::Sender<DrainStop>> stop_;
  std::thread thread_;
};

}  // namespace codebase_snapshot_watch
