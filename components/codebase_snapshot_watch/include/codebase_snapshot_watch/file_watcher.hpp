// Component map (codebase_snapshot_watch): file notifications of the
// registered codebase roots, fed to the snapshot manager.
//   file_watcher.hpp     the manager's watcher state, its event handler and
//                        the reconciliation requests
//   drain.hpp            the "file-watcher-drain" thread
//   inotify_watcher.hpp  recursive inotify watches on an event thread
//   watch_error.hpp      the component's error
// Data flow: the inotify event thread calls `FileWatcher::handle_event`,
// which offers each notification's paths to the bounded event queue (4096
// entries) without ever blocking; the drain thread empties the queue in
// batches and routes the paths to the codebases' workers. Whenever
// notifications may have been lost (watcher error, kernel queue overflow,
// full or closed queue) the handler sets `reconciliation_required` instead,
// counted and logged once; the manager then makes every codebase scan fully.
// Thread safety: the flags are atomics written from any thread; the
// `FileWatcher` itself belongs to the manager, which uses it under its
// watcher mutex; the handler runs on the event thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "codebase_snapshot_watch/inotify_watcher.hpp"

namespace codebase_snapshot_watch {

inline constexpr std::string_view kFileWatcherLogTarget = "codebase_snapshot::file_watcher";

// The absolute paths of one create, modify or remove notification.
using FileWatcherEvent = std::vector<std::string>;

inline constexpr std::size_t kEventQueueCapacity = 4096;

// Sets `reconciliation_required`; only the call that set it counts
// "codebase_snapshot.client.file_watcher.reconciliation_required" (label
// `reason`) and logs the warning. Reasons: "watcher_error",
// "watcher_rescan", "queue_full", "queue_disconnected".
void request_reconciliation(std::atomic<bool>& reconciliation_required, std::string_view reason);

struct FileWatcher {
  // What the event handler holds: the queue's sending end and the flags.
  struct HandlerState {
    base::chan::Sender<FileWatcherEvent> events;
    std::shared_ptr<std::atomic<bool>> healthy;
    std::shared_ptr<std::atomic<bool>> reconciliation_required;
  };

  std::unique_ptr<InotifyWatcher> watcher;
  std::set<std::string> watched_roots;
  // Cleared for good when the watcher broke (an error, a closed queue, or a
  // root the manager could not watch).
  std::shared_ptr<std::atomic<bool>> healthy;
  // Set when notifications may have been lost; cleared by the manager once
  // it has marked every codebase for a full scan.
  std::shared_ptr<std::atomic<bool>> reconciliation_required;

  // A watcher whose notifications go to `events`, with no roots; both flags
  // fresh (healthy, nothing to reconcile).
  static std::expected<FileWatcher, WatchError> create(base::chan::Sender<FileWatcherEvent> events);

  // One notification or watcher error. Never blocks.
  static void handle_event(const HandlerState& state, std::expected<Notification, WatchError> event);
};

// Stops watching every root and empties `watched_roots`; a root that cannot
// be unwatched is logged and dropped all the same.
void unwatch_all(FileWatcher& watcher);

}  // namespace codebase_snapshot_watch
