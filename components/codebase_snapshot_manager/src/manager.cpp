#include "codebase_snapshot_manager/manager.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/path.hpp"
#include "base/thread.hpp"
#include "codebase_snapshot_budget/budget.hpp"
#include "codebase_snapshot_manager/codebase_kind.hpp"
#include "snapvault/engine/store_layout.hpp"
#include "snapvault/metadata/snapshot_metadata.hpp"
#include "worker_registry.hpp"

namespace codebase_snapshot_manager {
namespace {

namespace fs = std::filesystem;
namespace budget = codebase_snapshot_budget;
namespace watch = codebase_snapshot_watch;
namespace metadata = snapvault::metadata;

// An older release kept its snapshots under the home directory. A link
// there is removed as a link: its target was never ours.
void remove_legacy_snapshots_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return;
  const fs::path legacy = fs::path(home) / ".dorvil" / "snapshots";
  std::error_code ec;
  if (!fs::is_directory(legacy, ec)) return;
  LOG_INFO(kManagerLogTarget, "Removing legacy snapshots directory", {"path", legacy.native()});
  if (fs::is_symlink(fs::symlink_status(legacy, ec)))
    fs::remove(legacy, ec);
  else
    fs::remove_all(legacy, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    LOG_WARN(kManagerLogTarget, "Failed to remove legacy snapshots directory: " + base::os_error_text(ec.value()),
             {"path", legacy.native()});
}

// The path to watch for a registered path; the error when the current
// directory cannot be read.
std::expected<std::string, std::string> absolute_path(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(base::os_error_text(ec.value()));
  return base::path::join(cwd.native(), path);
}

// The path with its links resolved, or "" when it cannot be (the codebase
// is then reached through its other spellings only).
std::string resolved_form(const fs::path& path) noexcept {
  try {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    return ec ? std::string() : std::move(resolved).native();
  } catch (...) {
    return {};
  }
}

snapvault::SnapshotOptions snapshot_options(metadata::SnapshotReason reason) {
  snapvault::SnapshotOptions options;
  options.ref_name = "head";
  options.message = metadata::into_engine_metadata(metadata::SnapshotMetadataV1{std::move(reason), {}, {}});
  return options;
}

// The reason a caller's message gives: its metadata block's, else `Manual`.
metadata::SnapshotReason requested_reason(std::string_view message) {
  auto parsed = metadata::parse_snapshot_metadata(message);
  if (parsed)
    if (const auto* v1 = std::get_if<metadata::SnapshotMetadataV1>(&*parsed)) return v1->reason;
  return {};
}

// What the drain thread sees of the manager: one table load at a time, and
// the marks. Shared with the thread, which may outlive the manager.
class DrainView final : public watch::CodebaseTableView {
 public:
  explicit DrainView(std::shared_ptr<const CodebaseMap> map) : map_(std::move(map)) {}
  std::vector<std::string> codebase_uuids() const override {
    std::vector<std::string> uuids;
    for (const auto& [uuid, entry] : *map_) uuids.push_back(uuid);
    return uuids;
  }
  std::vector<watch::RoutedPaths> route(const std::vector<std::string>& paths,
                                        std::string_view base_dir) const override {
    std::vector<watch::RoutedPaths> routed;
    for (auto& [uuid, relative] : route_changes(*map_, paths, base_dir))
      routed.push_back({uuid, std::move(relative)});
    return routed;
  }
  std::expected<void, std::string> record_changes(const std::string& codebase_uuid,
                                                  std::vector<std::string> relative_paths) const override {
    auto entry = map_->find(codebase_uuid);
    if (entry == map_->end()) return {};
    if (!entry->second.snapshotter.record_changes(std::move(relative_paths)))
      return std::unexpected(std::string("snapshotter worker channel closed"));
    return {};
  }

 private:
  std::shared_ptr<const CodebaseMap> map_;
};

class DrainTargetOf final : public watch::DrainTarget {
 public:
  DrainTargetOf(std::shared_ptr<const CodebaseTable> table, std::shared_ptr<PendingMarks> marks)
      : table_(std::move(table)), marks_(std::move(marks)) {}
  std::shared_ptr<const watch::CodebaseTableView> load_table() const override {
    return std::make_shared<DrainView>(table_->load());
  }
  void mark(const std::string& codebase_uuid) const override { marks_->mark(codebase_uuid); }

 private:
  std::shared_ptr<const CodebaseTable> table_;
  std::shared_ptr<PendingMarks> marks_;
};

// The base directory as every spelling of it resolves: the process's worker
// registry knows a codebase by its store directory below it.
fs::path resolved_base_dir(const fs::path& base_dir) noexcept {
  try {
    std::error_code ec;
    fs::path absolute = fs::absolute(base_dir, ec);
    if (ec) return base_dir.lexically_normal();
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : resolved;
  } catch (...) {
    return base_dir;
  }
}

std::vector<std::string> uuids_of(const CodebaseMap& map) {
  std::vector<std::string> uuids;
  uuids.reserve(map.size());
  for (const auto& [uuid, entry] : map) uuids.push_back(uuid);
  return uuids;
}

}  // namespace

std::shared_ptr<CodebaseSnapshotManager> CodebaseSnapshotManager::create(ManagerOptions options) {
  return std::shared_ptr<CodebaseSnapshotManager>(new CodebaseSnapshotManager(std::move(options)));
}

CodebaseSnapshotManager::CodebaseSnapshotManager(ManagerOptions options)
    : options_(std::move(options)),
      base_dir_(options_.base_dir),
      resolved_base_dir_(resolved_base_dir(options_.base_dir)),
      file_watcher_enabled_(options_.enable_file_watcher),
      workers_(WorkerRegistry::process()) {
  base::log::DefaultGuard dispatcher(options_.dispatcher);
  if (!options_.storage_probe) options_.storage_probe = budget::system_storage_probe();
  const auto& probe = *options_.storage_probe;

  remove_legacy_snapshots_dir();
  budget::cleanup_if_over_budget(base_dir_, probe);
  budget_ = std::make_shared<budget::StorageBudgetState>(budget::startup_budget_status(base_dir_, probe));

  budget::MonitorSettings monitor;
  monitor.base_dir = base_dir_;
  monitor.state = budget_;
  monitor.dispatcher = options_.dispatcher;
  monitor.probe = options_.storage_probe;
  if (auto started = budget::StorageBudgetMonitor::start(std::move(monitor))) {
    monitor_.emplace(std::move(*started));
  } else {
    budget_->set_status(budget::StorageBudgetStatus::Unknown);
    LOG_ERROR(kManagerLogTarget,
              "Failed to spawn storage budget monitor thread; budget enforcement will use initial state only",
              {"error", started.error()});
  }

  if (file_watcher_enabled_) start_file_watcher();
}

void CodebaseSnapshotManager::start_file_watcher() {
  auto [events, received] = base::chan::bounded<watch::FileWatcherEvent>(watch::kEventQueueCapacity);
  auto watcher = watch::FileWatcher::create(std::move(events));
  if (!watcher) {
    LOG_ERROR(kManagerLogTarget, "Failed to create file watcher; falling back to full scans",
              {"error", watcher.error().message()});
    return;
  }
  watch::DrainSettings settings;
  settings.dispatcher = options_.dispatcher;
  settings.base_dir = base_dir_.native();
  settings.paused = budget_->paused_flag();
  settings.target = std::make_shared<DrainTargetOf>(table_, marks_);
  auto drain = watch::DrainThread::start(std::move(settings), std::move(received));
  if (!drain) {
    LOG_ERROR(kManagerLogTarget, "Failed to spawn file watcher drain thread; falling back to full scans",
              {"error", drain.error()});
    return;
  }
  std::lock_guard lock(file_watcher_mutex_);
  file_watcher_.emplace(std::move(*watcher));
  drain_thread_.emplace(std::move(*drain));
}

CodebaseSnapshotManager::~CodebaseSnapshotManager() = default;

bool CodebaseSnapshotManager::has_file_watcher() const {
  std::lock_guard lock(file_watcher_mutex_);
  return file_watcher_.has_value();
}

std::vector<std::string> CodebaseSnapshotManager::watched_roots() const {
  std::lock_guard lock(file_watcher_mutex_);
  if (!file_watcher_) return {};
  return {file_watcher_->watched_roots.begin(), file_watcher_->watched_roots.end()};
}

std::vector<std::string> CodebaseSnapshotManager::codebase_uuids() const { return uuids_of(*table_->load()); }

void CodebaseSnapshotManager::mark_all() { marks_->mark_each(codebase_uuids()); }

void CodebaseSnapshotManager::close() {
  budget_->set_status_callback({});
  {
    std::lock_guard lock(file_watcher_mutex_);
    if (file_watcher_) watch::unwatch_all(*file_watcher_);
    if (drain_thread_) drain_thread_->stop();
  }
  table_->clear();
  marks_->clear();
}

// ---- Registration and removal ----

base::rt::Task<std::expected<void, ManagerError>> CodebaseSnapshotManager::add_codebase(CodebaseSpec spec) {
  return add_codebase_task(shared_from_this(), std::move(spec));
}

// g++ 12 reports the coroutine frames below as freed by a mismatched
// operator delete; asio allocates and frees them with its own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
base::rt::Task<std::expected<void, ManagerError>> CodebaseSnapshotManager::add_codebase_task(
    std::shared_ptr<CodebaseSnapshotManager> self, CodebaseSpec spec) {
  const std::string& uuid = spec.codebase_uuid;
  {
    const auto map = self->table_->load();
    auto found = map->find(uuid);
    if (found != map->end() && !found->second.worker_ended()) co_return std::expected<void, ManagerError>{};
  }
  // Checked before any thread starts: the uuid names the codebase's store
  // directory, and ".." or "a/b" would put it elsewhere.
  if (uuid.empty()) co_return std::unexpected(ManagerError::engine(snapvault::ConfigError::MissingCodebaseUuid));
  if (!snapvault::store_layout::is_single_component(uuid))
    co_return std::unexpected(ManagerError::engine(snapvault::ConfigError::invalid_codebase_uuid(uuid)));

  const std::string store_dir = self->store_dir(uuid);
  std::optional<WorkerRegistry::Share> shared;
  std::shared_ptr<WorkerLife> life;
  for (;;) {
    auto claim = self->workers_->claim(store_dir, uuid, *self->table_);
    if (std::holds_alternative<WorkerRegistry::AlreadyRegistered>(claim)) co_return std::expected<void, ManagerError>{};
    if (auto* wait = std::get_if<WorkerRegistry::Wait>(&claim)) {
      auto op = wait->woken.recv();
      (void)co_await std::move(op);
      continue;
    }
    if (auto* share = std::get_if<WorkerRegistry::Share>(&claim)) {
      shared.emplace(std::move(*share));
      life = shared->life;
    } else {
      life = std::get<WorkerRegistry::Claimed>(claim).life;
    }
    break;
  }

  auto absolute = absolute_path(spec.path);
  const std::string watched_path = absolute ? *absolute : spec.path;
  std::optional<CodebaseEntry> entry;
  if (shared) {
    // Another client's worker of this codebase: its root and its rules.
    entry.emplace(CodebaseEntry{std::move(shared->commands), std::move(shared->root), watched_path, life,
                                std::move(shared->resolved_path)});
  } else {
    auto channel = base::chan::unbounded<snapvault::SnapshotterCommand>();
    auto startup = base::rt::oneshot<snapvault::StartupOutcome>();
    auto resolved_path = std::make_shared<std::string>();  // set by the worker before its start-up reply
    if (auto started = self->start_worker(spec, store_dir, std::move(channel.second), std::move(startup.first), life,
                                          resolved_path);
        !started)
      co_return std::unexpected(std::move(started.error()));

    auto op = startup.second.recv();
    auto outcome = co_await std::move(op);
    if (!outcome)
      co_return std::unexpected(ManagerError::engine(snapvault::RuntimeError{
          snapvault::RuntimeError::Kind::WorkerPanic, "Worker thread panicked during startup", {}}));
    if (!*outcome) co_return std::unexpected(ManagerError::engine(std::move(outcome->error())));

    // Watched paths are absolute, so the root they are routed by is too (an
    // unversioned codebase keeps the path it was registered with).
    const auto absolute_root = absolute_path((*outcome)->native());
    const std::string root = absolute_root ? *absolute_root : (*outcome)->native();
    entry.emplace(CodebaseEntry{AsyncSnapshotter(std::move(channel.first)), root, watched_path, life, *resolved_path});
  }
  const bool published = self->table_->update([&](CodebaseMap& map) {
    auto found = map.find(uuid);
    if (found != map.end() && !found->second.worker_ended()) return false;
    map.insert_or_assign(uuid, *entry);
    return true;
  });
  // Lost to a running worker of the same uuid: dropping our senders ends ours.
  if (published && !shared) life->published(entry->snapshotter, entry->root, entry->resolved_path);
  entry.reset();

  if (self->has_file_watcher()) {
    self->marks_->mark(uuid);
    self->watch_registered_path(absolute);
  }
  co_return std::expected<void, ManagerError>{};
}
#pragma GCC diagnostic pop

std::string CodebaseSnapshotManager::store_dir(const std::string& codebase_uuid) const {
  return (resolved_base_dir_ / snapvault::store_layout::kCodebasesDir / codebase_uuid).native();
}

std::expected<std::shared_ptr<WorkerLife>, ManagerError> CodebaseSnapshotManager::start_worker(
    const CodebaseSpec& spec, const std::string& store_dir, snapvault::CommandReceiver commands,
    base::rt::OneshotSender<snapvault::StartupOutcome> startup_reply, std::shared_ptr<WorkerLife> life,
    std::shared_ptr<std::string> resolved_path) {
  snapvault::SnapshotterConfig config;
  config.codebase_uuid = spec.codebase_uuid;
  config.base_dir = base_dir_;
  config.ignore = ignore_config_for_kind(spec.kind);
  config.storage_pause = budget_->paused_flag();

  auto start = std::make_shared<snapvault::SnapshotterWorkerStart>(snapvault::SnapshotterWorkerStart{
      options_.dispatcher, std::move(commands), spec.path, std::move(config),
      snapshot_options({metadata::SnapshotReason::Kind::EngineStartup, {}}), std::move(startup_reply)});
  auto run = options_.run_worker;
  if (!run) run = [](snapvault::SnapshotterWorkerStart s) { snapvault::run_snapshotter_worker(std::move(s)); };
  // Whatever way the body ends, the registry learns that the worker is gone,
  // so a registration waiting on this uuid goes on.
  auto finish = [life, workers = workers_, store_dir] {
    life->finished();
    workers->forget(store_dir, life.get());
  };
  auto body = [start, run = std::move(run), finish, resolved_path] {
    struct AtExit {
      const decltype(finish)& f;
      ~AtExit() { f(); }
    } at_exit{finish};
    // Here rather than on the runtime: resolving reads the file system.
    *resolved_path = resolved_form(start->root_path);
    run(std::move(*start));
  };
  auto thread = options_.start_thread ? options_.start_thread(std::string(snapvault::kWorkerThreadName), body)
                                      : base::spawn_thread(std::string(snapvault::kWorkerThreadName), body);
  if (!thread) {
    finish();
    return std::unexpected(ManagerError::engine(snapvault::RuntimeError{
        snapvault::RuntimeError::Kind::SpawnFailed, {}, snapvault::BoxedError::from_text(thread.error())}));
  }
  thread->detach();
  return life;
}

void CodebaseSnapshotManager::watch_registered_path(const std::expected<std::string, std::string>& absolute_path) {
  std::lock_guard lock(file_watcher_mutex_);
  auto& watcher = *file_watcher_;
  std::string error;
  if (absolute_path) {
    auto watched = watcher.watcher->watch(*absolute_path);
    if (watched) {
      watcher.watched_roots.insert(*absolute_path);
      return;
    }
    error = watched.error().message();
  } else {
    error = absolute_path.error();
  }
  // Events under this root would be missed: from now on every snapshot
  // scans fully instead of tracking which ones were lost.
  watcher.healthy->store(false, std::memory_order_release);
  watcher.reconciliation_required->store(true, std::memory_order_release);
  watch::unwatch_all(watcher);
  mark_all();
  LOG_WARN(kManagerLogTarget, "File watcher could not watch a codebase root; using full scans", {"error", error});
}

void CodebaseSnapshotManager::remove_codebase(const std::string& codebase_uuid) {
  std::string watched_path;
  {
    const auto map = table_->load();
    auto found = map->find(codebase_uuid);
    if (found == map->end()) return;
    watched_path = found->second.watched_path;
  }
  table_->update([&](CodebaseMap& map) { return map.erase(codebase_uuid) > 0; });
  marks_->remove(codebase_uuid);

  // Looked at under the watcher lock: a registration of the same root
  // publishes before it takes that lock to watch, so it is either seen
  // here or watches again after this unwatch.
  std::lock_guard lock(file_watcher_mutex_);
  if (!file_watcher_) return;
  const auto remaining = table_->load();
  for (const auto& [uuid, entry] : *remaining)
    if (base::path::equal(entry.watched_path, watched_path)) return;  // still watched for that one
  if (auto unwatched = file_watcher_->watcher->unwatch(watched_path); unwatched)
    file_watcher_->watched_roots.erase(watched_path);
  else
    LOG_WARN(kManagerLogTarget, "File watcher: failed to unwatch codebase root",
             {"path", base::path::display(watched_path)}, {"error", unwatched.error().message()});
}

// ---- Changes, marks and snapshots ----

std::expected<void, ManagerError> CodebaseSnapshotManager::record_changes(const std::vector<std::string>& paths) {
  if (budget_->paused()) {
    if (file_watcher_enabled_) mark_all();
    return {};
  }
  const auto map = table_->load();
  // A codebase whose worker has ended fails the call, but only after every
  // other codebase got its paths: one dead worker must not cost them changes.
  std::expected<void, ManagerError> outcome;
  for (auto& [uuid, relative] : route_changes(*map, paths, base_dir_.native())) {
    auto entry = map->find(uuid);
    if (entry == map->end()) continue;
    if (auto queued = entry->second.snapshotter.record_changes(std::move(relative)); !queued && outcome)
      outcome = std::move(queued);
  }
  return outcome;
}

void CodebaseSnapshotManager::reconcile_pending_marks() {
  if (!file_watcher_enabled_) return;
  std::lock_guard lock(file_watcher_mutex_);
  if (!file_watcher_ || !file_watcher_->healthy->load(std::memory_order_acquire)) {
    mark_all();
    return;
  }
  if (file_watcher_->reconciliation_required->exchange(false, std::memory_order_acq_rel)) mark_all();
}

base::rt::Task<std::expected<SnapshotIds, ManagerError>> CodebaseSnapshotManager::snapshot(std::string codebase_uuid,
                                                                                        std::string message) {
  return snapshot_task(shared_from_this(), std::move(codebase_uuid), std::move(message));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
base::rt::Task<std::expected<SnapshotIds, ManagerError>> CodebaseSnapshotManager::snapshot_task(
    std::shared_ptr<CodebaseSnapshotManager> self, std::string codebase_uuid, std::string message) {
  self->reconcile_pending_marks();
  if (self->budget_->paused()) {
    if (self->file_watcher_enabled_) self->mark_all();
    co_return SnapshotIds{};
  }
  auto options = snapshot_options(requested_reason(message));
  const auto mark = self->marks_->generation(codebase_uuid);
  // Held until the reply: the worker of a codebase removed meanwhile still
  // serves this request.
  const auto map = self->table_->load();
  auto entry = map->find(codebase_uuid);
  if (entry == map->end()) co_return std::unexpected(ManagerError::codebase_not_found(codebase_uuid));
  auto op = entry->second.snapshotter.snapshot(std::move(options), mark.has_value());
  auto outcome = co_await std::move(op);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (mark) self->marks_->clear_if_unchanged(codebase_uuid, *mark);
  co_return SnapshotIds{outcome->commit_id, outcome->tree_id};
}
#pragma GCC diagnostic pop

}  // namespace codebase_snapshot_manager
