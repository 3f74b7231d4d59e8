#include "index_manager/refresh.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "index_manager/bootstrap.hpp"
#include "git_access/git_repository.hpp"
#include "index_manager/manager_reset.hpp"
#include "git_access/worktree_status.hpp"
#include "git_access/repository_info.hpp"
#include "base/duration.hpp"

namespace varno {

namespace {

constexpr std::string_view kTarget = "varno::manager";

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

// `path` relative to `root` when it lies below it (component-wise).
std::optional<std::string> relative_to(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::string& r = root.native();
  const std::string& p = path.native();
  std::size_t root_len = r.size();
  while (root_len > 1 && r[root_len - 1] == '/') --root_len;
  if (p.size() <= root_len || p.compare(0, root_len, r, 0, root_len) != 0) return std::nullopt;
  if (root_len > 1 && p[root_len] != '/') return std::nullopt;
  std::size_t start = root_len;
  while (start < p.size() && p[start] == '/') ++start;
  if (start == p.size()) return std::nullopt;
  return p.substr(start);
}

bool is_regular_file_following_links(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Puts taken events back clean: what was recorded meanwhile wins.
void put_back(IndexManager& manager, PendingMap& events) {
  for (auto& [path, event] : events) event.dirty = false;
  manager.pending.record_events(events);
}

}  // namespace

void drop_ignored_events(IndexManager& manager, git_repository& repository, PendingMap& events) {
  if (!manager.exclusion_stack) {
    for (auto& [path, event] : events) event.dirty = false;
    return;
  }
  std::lock_guard lock(manager.exclusion_stack->mutex);
  auto rules = manager.exclusion_stack->value.batch(repository);
  for (auto it = events.begin(); it != events.end();) {
    if (!it->second.dirty) {
      ++it;
      continue;
    }
    it->second.dirty = false;
    if (!rules || rules->is_excluded(it->first)) it = events.erase(it);
    else ++it;
  }
}

// Far deeper than real worktrees; keeps a directory that somehow contains
// itself from being expanded without end.
constexpr std::size_t kMaxExpansionDepth = 256;

static void expand_directory_at_depth(const std::filesystem::path& dir, IndexManager& manager, PendingMap& events,
                                     std::size_t& counter, std::size_t depth) {
  namespace fs = std::filesystem;
  if (depth >= kMaxExpansionDepth) {
    LOG_WARN(kTarget, "directory too deep to expand", {"path", dir.string()});
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    const fs::path path = it->path();
    if (fs::is_regular_file(status)) {
      auto rel = relative_to(manager.root, path);
      if (!rel || !manager.builder->accepts_path(*rel) || !base::is_valid_utf8(*rel)) continue;
      auto [entry, inserted] = events.try_emplace(std::move(*rel), FileEvent{FileEventKind::Created, true});
      if (!inserted) entry->second.dirty = true;
      ++counter;
    } else if (fs::is_directory(status)) {
      expand_directory_at_depth(path, manager, events, counter, depth + 1);
    }
  }
}

void expand_directory(const std::filesystem::path& dir, IndexManager& manager, PendingMap& events,
                      std::size_t& counter) {
  expand_directory_at_depth(dir, manager, events, counter, 0);
}

void update_status_cache(StatusCache& cache, git_repository& repository, const PendingMap& events) {
  const auto index = git::GitIndex::open(repository);
  const auto workdir = git::worktree_dir(repository);
  for (const auto& [path, event] : events) {
    const bool tracked = index && index->tracks(path);
    const bool file = workdir && is_regular_file_following_links(*workdir / path);
    auto current = cache.entries.find(path);
    const bool present = current != cache.entries.end();
    auto set = [&](WorktreeStatus value) { cache.entries[path] = value; };
    auto remove = [&] {
      if (present) cache.entries.erase(current);
    };
    // Modified if tracked, else Untracked if a file; else none.
    auto derive = [&]() -> std::optional<WorktreeStatus> {
      if (tracked) return WorktreeStatus::Modified;
      if (file) return WorktreeStatus::Untracked;
      return std::nullopt;
    };
    switch (event.kind) {
      case FileEventKind::Created:
        if (!present) {
          if (auto value = derive()) set(*value);
        } else if (current->second == WorktreeStatus::Deleted) {
          set(WorktreeStatus::Modified);
        } else if (current->second != WorktreeStatus::Untracked) {
          if (auto value = derive()) set(*value);
          else if (workdir) remove();
        }
        break;
      case FileEventKind::Modified:
        if (!present) {
          if (auto value = derive()) set(*value);
        } else if (current->second != WorktreeStatus::Untracked) {
          set(WorktreeStatus::Modified);
        }
        break;
      case FileEventKind::Deleted:
        if (!present) {
          if (tracked) set(WorktreeStatus::Deleted);
        } else if (current->second == WorktreeStatus::Modified || current->second == WorktreeStatus::Deleted) {
          set(WorktreeStatus::Deleted);
        } else {
          remove();
        }
        break;
    }
  }
}

namespace {

// Marks the index as taken out of `current` for the lifetime of the object.
class TakenOut {
 public:
  explicit TakenOut(IndexManager& manager) : manager_(manager) { manager_.index_taken_out.fetch_add(1); }
  ~TakenOut() { manager_.index_taken_out.fetch_sub(1); }
  TakenOut(const TakenOut&) = delete;
  TakenOut& operator=(const TakenOut&) = delete;

 private:
  IndexManager& manager_;
};

}  // namespace

void refresh(IndexManager& manager) {
  std::lock_guard one_at_a_time(manager.refresh_mutex);
  base::log::Span span(kTarget, "refresh");
  if (manager.bare) return;

  const bool git_ops = manager.pending.take_git_changes();
  bool cache_refreshed = false;
  if (git_ops && manager.status_cache) {
    if (auto repository = git::open_repository(manager.root, git::RepoFiles::All)) {
      std::lock_guard lock(manager.status_cache->mutex);
      auto changes = git::collect_changed_files(**repository);
      if (changes) {
        replace_status_cache(manager.status_cache->value, *changes);
        manager.events->info("refreshed status cache due to pending git operations");
        cache_refreshed = true;
      } else {
        manager.events->error(
            fmt::format("failed to refresh status cache for pending git ops: {}", changes.error().message()));
      }
    }
  }

  auto taken = manager.pending.take_all();
  if (!taken) return;
  PendingMap events = std::move(taken->changes);

  std::vector<std::filesystem::path> directories;
  for (auto it = events.begin(); it != events.end();) {
    // The system would cut such a path at the NUL and name another file.
    if (it->first.find('\0') != std::string::npos) {
      it = events.erase(it);
      continue;
    }
    if (it->second.kind != FileEventKind::Deleted) {
      const auto full = manager.root / it->first;
      std::error_code ec;
      if (std::filesystem::is_directory(full, ec)) {
        directories.push_back(full);
        it = events.erase(it);
        continue;
      }
    }
    ++it;
  }
  std::size_t expanded = 0;
  for (const auto& dir : directories) expand_directory(dir, manager, events, expanded);
  if (!directories.empty()) {
    manager.events->info(fmt::format("expanded {} directories into {} file events", directories.size(), expanded));
  }

  // Dirty entries are checked whenever there are any: the ones file events
  // marked, and those that directory expansion added.
  bool any_dirty = taken->had_dirty;
  for (const auto& [path, event] : events) any_dirty = any_dirty || event.dirty;
  git::Repository repository;
  if (any_dirty) {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t before = events.size();
    auto opened = git::open_repository(manager.root, git::RepoFiles::All);
    if (!opened) {
      put_back(manager, events);
      return;
    }
    repository = std::move(*opened);
    drop_ignored_events(manager, *repository, events);
    manager.events->info(fmt::format("dropped {} file events from ignored files in {} ({} -> {})",
                                     before - events.size(), base::format_duration(since(started)), before, events.size()));
  }

  const std::size_t remaining = events.size();
  if (remaining == 0) return;

  if (remaining > manager.limits.max_changed_paths) {
    manager.events->info(fmt::format("found {} pending documents; triggering a reset", remaining));
    base::log::Span reset_span(kTarget, "reset");
    TakenOut taken_out(manager);
    {
      std::unique_ptr<Index> dropped;
      {
        auto guard = manager.current.write();
        dropped = std::move(guard.value());
      }
    }
    manager.events->info("FORCE resetting index");
    (void)bootstrap(manager);
    return;
  }

  std::optional<TakenOut> taken_out;
  taken_out.emplace(manager);
  std::unique_ptr<Index> index;
  {
    auto guard = manager.current.write();
    index = std::move(guard.value());
  }
  if (!index) {
    // A bootstrap that failed on what it read of the repository or the
    // worktree may succeed now that files changed: it runs again, and
    // collects the worktree's state itself. One that failed otherwise (a
    // limit, no cache directory, the builder) would fail the same way after
    // every save, so it waits for a bootstrap asked for.
    if (!manager.bootstrap_failed_on_read() || manager.index_taken_out.load(std::memory_order_acquire) != 1) return;
    taken_out.reset();
    manager.events->info("bootstrapping again on file events after a failed bootstrap");
    auto again = bootstrap(manager);
    if (!again) {
      manager.events->error(fmt::format("index failed to bootstrap: {}", again.error().message()));
    } else if (manager.on_bootstrapped) {
      manager.on_bootstrapped();
    }
    return;
  }
  manager.events->info(fmt::format("refreshing index ({} stale documents detected)", remaining));
  const auto started = std::chrono::steady_clock::now();
  auto updated = index->update(events, *manager.index_pool, manager.limits.max_in_memory_documents);
  report_unread_documents(manager, *index);
  if (!updated) {
    const std::uint64_t documents = updated.error().documents;
    manager.events->error(fmt::format("error refreshing index: TooLarge({})", documents));
    manager.set_status(IndexStatus::TooLarge, documents);
    taken_out.reset();
    put_back(manager, events);
    return;  // the index is dropped; `current` stays empty until a bootstrap
  }
  manager.events->info(fmt::format("refreshed {} new documents in {}", *updated, base::format_duration(since(started))));
  {
    auto guard = manager.current.write();
    if (!guard.value()) guard.value() = std::move(index);
  }
  taken_out.reset();
  index.reset();
  if (manager.status_cache && !cache_refreshed) {
    if (!repository) {
      auto opened = git::open_repository(manager.root, git::RepoFiles::All);
      if (!opened) return;
      repository = std::move(*opened);
    }
    std::lock_guard lock(manager.status_cache->mutex);
    update_status_cache(manager.status_cache->value, *repository, events);
  }
}

void queue_refresh(const std::shared_ptr<IndexManager>& manager) {
  bool expected = false;
  if (!manager->refresh_queued.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  manager->events->trace(fmt::format("queued background index refresh for '{}'", manager->root.string()));
  manager->jobs->spawn([manager] {
    struct ClearQueued {
      IndexManager& m;
      ~ClearQueued() { m.refresh_queued.store(false, std::memory_order_release); }
    } clear{*manager};
    refresh(*manager);
  });
}

void spawn_refresh_job(std::shared_ptr<IndexManager> manager) {
  auto& jobs = *manager->jobs;
  jobs.spawn([manager = std::move(manager)] { refresh(*manager); });
}

}  // namespace varno
