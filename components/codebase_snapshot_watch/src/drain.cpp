#include "codebase_snapshot_watch/drain.hpp"

#include <unordered_set>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/path.hpp"
#include "base/thread.hpp"

namespace codebase_snapshot_watch {
namespace {

using base::chan::RecvError;

void mark_each(const DrainTarget& target, const CodebaseTableView& table) {
  for (const auto& uuid : table.codebase_uuids()) target.mark(uuid);
}

void mark_all(const DrainTarget& target) { mark_each(target, *target.load_table()); }

// The distinct paths of a batch; "/w//a" and "/w/a" are one path.
class Batch {
 public:
  void add(FileWatcherEvent event) {
    for (auto& path : event) {
      std::string normal = base::path::from_components(base::path::components(path));
      if (seen_.insert(normal).second) paths_.push_back(std::move(normal));
    }
  }
  std::vector<std::string> take() { return std::move(paths_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> paths_;
};

void dispatch(const DrainSettings& settings, std::vector<std::string> paths) {
  const auto table = settings.target->load_table();
  for (auto& routed : table->route(paths, settings.base_dir)) {
    auto sent = table->record_changes(routed.codebase_uuid, std::move(routed.relative_paths));
    if (sent) continue;
    settings.target->mark(routed.codebase_uuid);
    LOG_WARN(kManagerLogTarget, "File watcher: failed to record changes", {"codebase_uuid", routed.codebase_uuid},
             {"error", sent.error()});
  }
}

// One pass over `first` and the messages queued behind it.
void run_pass(const DrainSettings& settings, const base::chan::Receiver<FileWatcherEvent>& events,
              FileWatcherEvent first) {
  Batch batch;
  batch.add(std::move(first));
  for (std::size_t taken = 1; taken < kDrainBatchMessages; ++taken) {
    auto next = events.try_recv();
    if (!next) break;  // empty, or disconnected: the next wait sees that
    batch.add(std::move(*next));
  }
  if (settings.paused->load(std::memory_order_acquire)) {
    mark_all(*settings.target);
    return;
  }
  try {
    dispatch(settings, batch.take());
  } catch (...) {
    // Whatever the paths of this pass were, the marks make up for them.
    mark_all(*settings.target);
    base::metrics::counter("codebase_snapshot.client.file_watcher.drain_panic").increment(1);
    LOG_ERROR(kManagerLogTarget, "File watcher drain: event processing panicked, continuing loop: Any { .. }");
  }
}

}  // namespace

void drain_file_watcher_events(const DrainSettings& settings, const base::chan::Receiver<FileWatcherEvent>& events,
                               const base::chan::Receiver<DrainStop>& stop) {
  base::log::DefaultGuard dispatcher(settings.dispatcher);
  std::optional<std::expected<FileWatcherEvent, RecvError>> received;
  bool stopped = false;
  base::chan::Select select;
  select.recv<FileWatcherEvent>(events, [&](std::expected<FileWatcherEvent, RecvError> r) { received = std::move(r); });
  select.recv<DrainStop>(stop, [&](std::expected<DrainStop, RecvError>) { stopped = true; });
  for (;;) {
    received.reset();
    stopped = false;
    select.wait();
    if (stopped) break;
    if (!*received) {
      // The watcher is gone: whatever it would have reported is lost.
      mark_all(*settings.target);
      break;
    }
    run_pass(settings, events, std::move(**received));
  }
  LOG_TRACE(kManagerLogTarget, "File watcher drain thread exiting");
}

std::expected<DrainThread, std::string> DrainThread::start(DrainSettings settings,
                                                           base::chan::Receiver<FileWatcherEvent> events) {
  auto [stop_sender, stop_receiver] = base::chan::bounded<DrainStop>(1);
  auto thread = base::spawn_thread("file-watcher-drain", [settings = std::move(settings), events = std::move(events),
                                                          stop = std::move(stop_receiver)] {
    drain_file_watcher_events(settings, events, stop);
  });
  if (!thread) return std::unexpected(thread.error());
  return DrainThread(std::move(stop_sender), std::move(*thread));
}

DrainThread::~DrainThread() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace codebase_snapshot_watch
