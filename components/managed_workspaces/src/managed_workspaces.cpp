#include "managed_workspaces/managed_workspaces.hpp"

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "index_manager/bootstrap.hpp"
#include "index_manager/external_builder.hpp"
#include "index_manager/file_event.hpp"
#include "index_manager/inprocess_builder.hpp"
#include "index_manager/manager.hpp"
#include "index_manager/query_entry.hpp"
#include "index_manager/refresh.hpp"
#include "base/hex.hpp"
#include "git_access/repository_info.hpp"

namespace varno {

namespace {

// The service's change kinds and the manager's share their numbering.
static_assert(static_cast<int>(WorkspaceChangeKind::Created) == static_cast<int>(FileEventKind::Created) &&
              static_cast<int>(WorkspaceChangeKind::Modified) == static_cast<int>(FileEventKind::Modified) &&
              static_cast<int>(WorkspaceChangeKind::Deleted) == static_cast<int>(FileEventKind::Deleted));

struct SharedPools {
  std::shared_ptr<IndexWorkerPool> index_pool;
  std::shared_ptr<ManagerJobs> jobs;
  std::shared_ptr<tbb::task_arena> search_pool;
  std::size_t search_threads = 1;
};


// A result target as the index search's result collection; a file listed
// for an empty query reaches the target as the start of that file.
class TargetResults final : public QueryResults {
 public:
  explicit TargetResults(RecordTarget& target) : target_(target) {}
  bool wants_begin_end() const override { return target_.wants_begin_end(); }
  SinkFlow accept(const JsonMessage& message) override { return target_.accept(message); }
  bool is_full() const override { return target_.is_full(); }
  SinkFlow accept_listed_file(const std::string&, const std::filesystem::path& full_path,
                                     const std::optional<struct stat>& metadata) override {
    return target_.accept(JsonBegin{full_path.string(), metadata});
  }

 private:
  RecordTarget& target_;
};

class ManagerWorkspace final : public GrepWorkspace {
 public:
  ManagerWorkspace(std::shared_ptr<IndexManager> manager, std::string root, SharedPools pools,
                   std::shared_ptr<DebounceChannel> debounce, std::shared_ptr<ListenerRegistry> listeners)
      : manager_(std::move(manager)), root_(std::move(root)), pools_(std::move(pools)) {
    routing_.workspaces.push_back(FileEventWorkspace{
        manager_, [debounce](std::uint64_t pending) { debounce->try_send(pending); }});
    routing_.notify_listeners = [listeners](std::string_view root) { listeners->notify(std::string(root)); };
  }

  const std::string& root() const override { return root_; }

  std::expected<bool, QueryError> search(const std::string& query, const QueryOptions& options,
                                                RecordTarget& target) override {
    IndexQuery request;
    request.query = query;
    request.options = options;
    request.manager = manager_;
    request.workers = pools_.search_threads;
    TargetResults results(target);
    request.run = [&](const Index& index) {
      return run_index_query(index, query, options, results, *pools_.search_pool);
    };
    request.is_full = [&] { return target.is_full(); };
    return query_with_json_callback(std::move(request));
  }

  WorkspaceIndexStatus status() override {
    {
      auto read = manager_->current.try_read();
      if (read.outcome == IndexLock::TryRead::Acquired && read.guard->get() != nullptr) {
        const Index& index = *read.guard->get();
        ReadyIndexStatus ready{base::to_hex(index.commit_id()), index.is_modified(), 0};
        read.guard.reset();
        ready.pending = static_cast<std::uint32_t>(manager_->pending.len());
        WorkspaceIndexStatus status;
        status.workspace_path = workspace_path_text(root_);
        status.ready = std::move(ready);
        return status;
      }
    }
    std::optional<std::string> bootstrap;
    const auto state = manager_->bootstrap_status();
    if (state.state == IndexBootstrapStatus::State::InProgress) bootstrap = "in_progress";
    if (state.state == IndexBootstrapStatus::State::Failed) bootstrap = state.reason;
    return no_index_status(root_, manager_->status.load(), manager_->status_detail.load(), bootstrap);
  }

  std::optional<WorkspaceChanges> pending_changes() override {
    WorkspaceChanges changes;
    for (auto& [path, event] : manager_->pending.snapshot())
      changes.emplace(path, static_cast<WorkspaceChangeKind>(event.kind));
    return changes;
  }

  std::optional<std::string> branch_name() override {
    if (!manager_->head) return std::nullopt;
    std::lock_guard lock(manager_->head->mutex);
    return manager_->head->value.branch;
  }

  void refresh() override { spawn_refresh_job(manager_); }

  void file_event(WorkspaceChangeKind kind, const std::string& path) override {
    on_file_event(routing_, static_cast<FileEventKind>(kind), path);
  }

 private:
  std::shared_ptr<IndexManager> manager_;
  std::string root_;
  SharedPools pools_;
  FileEventRouting routing_;
};

// Whether `path` is a repository with a worktree; the display text of the
// refusal otherwise.
std::optional<std::string> refuse_repository(const std::string& path) { return git::refuse_worktree(path); }

class ManagerWorkspaceSource final : public WorkspaceSource {
 public:
  ManagerWorkspaceSource(SharedPools pools, std::shared_ptr<base::EventSink> events,
                         std::shared_ptr<ListenerRegistry> listeners)
      : pools_(std::move(pools)), events_(std::move(events)), listeners_(std::move(listeners)) {}

  std::expected<std::shared_ptr<GrepWorkspace>, std::string> create(
      const std::string& path, const ManagerSettings& settings,
      std::shared_ptr<DebounceChannel> debounce) override {
    std::shared_ptr<const IndexBuildBackend> builder;
    if (settings.external_builder_path) {
      events_->info(fmt::format("using external varnoctl binary at '{}'", *settings.external_builder_path));
      builder = std::make_shared<ExternalIndexBuilderBackend>(
          ExternalIndexBuilder(*settings.external_builder_path, ignore::FileFilter::NoFilter, events_,
                               settings.children));
    } else {
      events_->info("using in-process index builder");
      builder = std::make_shared<InProcessBuilder>(pools_.index_pool, ignore::FileFilter::NoFilter,
                                                          settings.excludes);
    }
    if (auto refusal = refuse_repository(path)) return std::unexpected(*refusal);
    ManagerConfig config;
    config.root = path;
    config.excludes = settings.excludes;
    config.limits.max_index_age_since_created = settings.max_age_since_created;
    config.limits.max_index_age_since_accessed = settings.max_age_since_accessed;
    config.limits.max_in_memory_documents = settings.max_in_memory_documents;
    config.limits.max_index_revision_diff = static_cast<std::int64_t>(settings.max_revision_diff);
    auto manager = IndexManager::create(std::move(config), pools_.index_pool, pools_.jobs, builder, events_);
    if (!manager) return std::unexpected(std::string("cannot index repository without Git"));
    const std::string root = path;
    auto listeners = listeners_;
    (*manager)->on_bootstrapped = [listeners, root] { listeners->notify(root); };
    auto workspace = std::make_shared<ManagerWorkspace>(*manager, path, pools_, std::move(debounce), listeners_);
    spawn_bootstrap_job(*manager);
    return workspace;
  }

 private:
  SharedPools pools_;
  std::shared_ptr<base::EventSink> events_;
  std::shared_ptr<ListenerRegistry> listeners_;
};

}  // namespace

std::expected<std::unique_ptr<WorkspaceSource>, std::string> index_manager_workspaces(
    const ManagerSettings& settings, std::shared_ptr<base::EventSink> events,
    std::shared_ptr<ListenerRegistry> listeners) {
  try {
    SharedPools pools;
    pools.index_pool = std::make_shared<IndexWorkerPool>(
        settings.index_workers == 0 ? std::nullopt : std::optional<std::size_t>(settings.index_workers));
    pools.jobs = std::make_shared<ThreadJobRunner>(pools.index_pool->thread_count());
    pools.search_threads =
        settings.search_workers == 0 ? available_parallelism() : std::size_t{settings.search_workers};
    pools.search_pool = std::make_shared<tbb::task_arena>(static_cast<int>(pools.search_threads));
    return std::make_unique<ManagerWorkspaceSource>(std::move(pools), std::move(events), std::move(listeners));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace varno
