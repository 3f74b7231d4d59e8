#include "codebase_snapshot_watch/file_watcher.hpp"

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/path.hpp"

namespace codebase_snapshot_watch {

void request_reconciliation(std::atomic<bool>& reconciliation_required, std::string_view reason) {
  if (reconciliation_required.exchange(true, std::memory_order_acq_rel)) return;
  base::metrics::counter("codebase_snapshot.client.file_watcher.reconciliation_required",
                         {{"reason", std::string(reason)}})
      .increment(1);
  LOG_WARN(kFileWatcherLogTarget, "File watcher requires full reconciliation", {"reason", reason});
}

std::expected<FileWatcher, WatchError> FileWatcher::create(base::chan::Sender<FileWatcherEvent> events) {
  HandlerState state{std::move(events), std::make_shared<std::atomic<bool>>(true),
                     std::make_shared<std::atomic<bool>>(false)};
  FileWatcher watcher;
  watcher.healthy = state.healthy;
  watcher.reconciliation_required = state.reconciliation_required;
  auto inotify = InotifyWatcher::create(
      [state = std::move(state)](std::expected<Notification, WatchError> event) { handle_event(state, std::move(event)); });
  if (!inotify) return std::unexpected(inotify.error());
  watcher.watcher = std::move(*inotify);
  return watcher;
}

void FileWatcher::handle_event(const HandlerState& state, std::expected<Notification, WatchError> event) {
  if (!event) {
    state.healthy->store(false, std::memory_order_release);
    request_reconciliation(*state.reconciliation_required, "watcher_error");
    LOG_WARN(kFileWatcherLogTarget, "File watcher error", {"error", "inotify watcher error: " + event.error().message()});
    return;
  }
  if (event->rescan) {
    request_reconciliation(*state.reconciliation_required, "watcher_rescan");
    return;
  }
  // Once a reconciliation is due, single paths no longer matter.
  if (state.reconciliation_required->load(std::memory_order_acquire)) return;
  const auto kind = event->kind;
  if (kind != NotificationKind::Create && kind != NotificationKind::Modify && kind != NotificationKind::Remove) return;
  if (event->paths.empty()) return;
  auto offered = state.events.try_send(std::move(event->paths));
  if (offered) return;
  if (offered.error().kind == base::chan::SendError<FileWatcherEvent>::Kind::Full) {
    request_reconciliation(*state.reconciliation_required, "queue_full");
    return;
  }
  state.healthy->store(false, std::memory_order_release);
  request_reconciliation(*state.reconciliation_required, "queue_disconnected");
  LOG_WARN(kFileWatcherLogTarget, "File watcher event channel closed");
}

void unwatch_all(FileWatcher& watcher) {
  for (const auto& root : watcher.watched_roots) {
    if (auto done = watcher.watcher->unwatch(root); !done)
      LOG_WARN(kFileWatcherLogTarget, "Failed to unwatch root during cleanup", {"path", base::path::display(root)},
               {"error", done.error().message()});
  }
  watcher.watched_roots.clear();
}

}  // namespace codebase_snapshot_watch
