// The grep client's workspaces over the search index manager: one manager
// per workspace, sharing the client's index pool, job runner and search pool.
#include "grep_client.hpp"

#include <fmt/format.h>
#include <git2.h>
#include <tbb/task_arena.h>

#include "varno/bootstrap.hpp"
#include "varno/external_builder.hpp"
#include "varno/file_event.hpp"
#include "varno/inprocess_builder.hpp"
#include "varno/manager.hpp"
#include "varno/query_entry.hpp"
#include "varno/refresh.hpp"
#include "varno/worktree_status.hpp"

namespace workspace_native::grep {

namespace {

struct SharedPools {
  std::shared_ptr<varno::IndexWorkerPool> index_pool;
  std::shared_ptr<varno::ManagerJobs> jobs;
  std::shared_ptr<tbb::task_arena> search_pool;
  std::size_t search_threads = 1;
};

std::string hex_of(const varno::CommitSha& sha) {
  std::string text;
  for (auto byte : sha) text += fmt::format("{:02x}", static_cast<unsigned>(byte));
  return text;
}

// A result target as the index search's result collection; a file listed
// for an empty query reaches the target as the start of that file.
class TargetResults final : public varno::QueryResults {
 public:
  explicit TargetResults(varno::RecordTarget& target) : target_(target) {}
  bool wants_begin_end() const override { return target_.wants_begin_end(); }
  varno::SinkFlow accept(const varno::JsonMessage& message) override { return target_.accept(message); }
  bool is_full() const override { return target_.is_full(); }
  varno::SinkFlow accept_listed_file(const std::string&, const std::filesystem::path& full_path,
                                     const std::optional<struct stat>& metadata) override {
    return target_.accept(varno::JsonBegin{full_path.string(), metadata});
  }

 private:
  varno::RecordTarget& target_;
};

class ManagerWorkspace final : public varno::GrepWorkspace {
 public:
  ManagerWorkspace(std::shared_ptr<varno::IndexManager> manager, std::string root, SharedPools pools,
                   std::shared_ptr<varno::DebounceChannel> debounce, std::shared_ptr<varno::ListenerRegistry> listeners)
      : manager_(std::move(manager)), root_(std::move(root)), pools_(std::move(pools)) {
    routing_.workspaces.push_back(varno::FileEventWorkspace{
        manager_, [debounce](std::uint64_t pending) { debounce->try_send(pending); }});
    routing_.notify_listeners = [listeners](std::string_view root) { listeners->notify(std::string(root)); };
  }

  const std::string& root() const override { return root_; }

  std::expected<bool, varno::QueryError> search(const std::string& query, const varno::QueryOptions& options,
                                                varno::RecordTarget& target) override {
    varno::IndexQuery request;
    request.query = query;
    request.options = options;
    request.manager = manager_;
    request.workers = pools_.search_threads;
    TargetResults results(target);
    request.run = [&](const varno::Index& index) {
      return varno::run_index_query(index, query, options, results, *pools_.search_pool);
    };
    request.is_full = [&] { return target.is_full(); };
    return varno::query_with_json_callback(std::move(request));
  }

  varno::WorkspaceIndexStatus status() override {
    {
      auto read = manager_->current.try_read();
      if (read.outcome == varno::IndexLock::TryRead::Acquired && read.guard->get() != nullptr) {
        const varno::Index& index = *read.guard->get();
        varno::ReadyIndexStatus ready{hex_of(index.commit_id()), index.is_modified(), 0};
        read.guard.reset();
        ready.pending = static_cast<std::uint32_t>(manager_->pending.len());
        varno::WorkspaceIndexStatus status;
        status.workspace_path = varno::workspace_path_text(root_);
        status.ready = std::move(ready);
        return status;
      }
    }
    std::optional<std::string> bootstrap;
    const auto state = manager_->bootstrap_status();
    if (state.state == varno::IndexBootstrapStatus::State::InProgress) bootstrap = "in_progress";
    if (state.state == varno::IndexBootstrapStatus::State::Failed) bootstrap = state.reason;
    return varno::no_index_status(root_, manager_->status.load(), manager_->status_detail.load(), bootstrap);
  }

  std::optional<varno::PendingMap> pending_changes() override { return manager_->pending.snapshot(); }

  std::optional<std::string> branch_name() override {
    if (!manager_->head) return std::nullopt;
    std::lock_guard lock(manager_->head->mutex);
    return manager_->head->value.branch;
  }

  void refresh() override { varno::spawn_refresh_job(manager_); }

  void file_event(varno::FileEventKind kind, const std::string& path) override {
    varno::on_file_event(routing_, kind, path);
  }

 private:
  std::shared_ptr<varno::IndexManager> manager_;
  std::string root_;
  SharedPools pools_;
  varno::FileEventRouting routing_;
};

// Whether `path` is a repository with a worktree and a readable git index;
// the display text of the refusal otherwise.
std::optional<std::string> refuse_repository(const std::string& path) {
  auto repository = varno::git::open_repository(path);
  if (!repository) return "cannot index repository without Git";
  if (git_repository_is_bare(repository->get())) return "no worktree associated with repository";
  if (auto loaded = varno::git::load_git_index(**repository); !loaded) return loaded.error().message();
  return std::nullopt;
}

class ManagerWorkspaceSource final : public WorkspaceSource {
 public:
  ManagerWorkspaceSource(SharedPools pools, std::shared_ptr<base::EventSink> events,
                         std::shared_ptr<varno::ListenerRegistry> listeners)
      : pools_(std::move(pools)), events_(std::move(events)), listeners_(std::move(listeners)) {}

  std::expected<std::shared_ptr<varno::GrepWorkspace>, std::string> create(
      const GrepWorkspaceSpec& spec, const ManagerSettings& settings,
      std::shared_ptr<varno::DebounceChannel> debounce) override {
    std::shared_ptr<const varno::IndexBuildBackend> builder;
    if (settings.external_builder_path) {
      events_->info(fmt::format("using external varnoctl binary at '{}'", *settings.external_builder_path));
      builder = std::make_shared<varno::ExternalIndexBuilderBackend>(
          varno::ExternalIndexBuilder(*settings.external_builder_path, ignore::FileFilter::NoFilter, events_));
    } else {
      events_->info("using in-process index builder");
      builder = std::make_shared<varno::InProcessBuilder>(pools_.index_pool, ignore::FileFilter::NoFilter,
                                                          settings.excludes);
    }
    if (auto refusal = refuse_repository(spec.path)) return std::unexpected(*refusal);
    varno::ManagerConfig config;
    config.root = spec.path;
    config.excludes = settings.excludes;
    config.limits.max_index_age_since_created = settings.max_age_since_created;
    config.limits.max_index_age_since_accessed = settings.max_age_since_accessed;
    config.limits.max_in_memory_documents = settings.max_in_memory_documents;
    config.limits.max_index_revision_diff = static_cast<std::int64_t>(settings.max_revision_diff);
    auto manager = varno::IndexManager::create(std::move(config), pools_.index_pool, pools_.jobs, builder, events_);
    if (!manager) return std::unexpected(std::string("cannot index repository without Git"));
    const std::string root = spec.path;
    auto listeners = listeners_;
    (*manager)->on_bootstrapped = [listeners, root] { listeners->notify(root); };
    auto workspace = std::make_shared<ManagerWorkspace>(*manager, spec.path, pools_, std::move(debounce), listeners_);
    varno::spawn_bootstrap_job(*manager);
    return workspace;
  }

 private:
  SharedPools pools_;
  std::shared_ptr<base::EventSink> events_;
  std::shared_ptr<varno::ListenerRegistry> listeners_;
};

}  // namespace

std::expected<std::unique_ptr<WorkspaceSource>, std::string> index_manager_workspaces(
    const ManagerSettings& settings, std::shared_ptr<base::EventSink> events,
    std::shared_ptr<varno::ListenerRegistry> listeners) {
  try {
    SharedPools pools;
    pools.index_pool = std::make_shared<varno::IndexWorkerPool>(
        settings.index_workers == 0 ? std::nullopt : std::optional<std::size_t>(settings.index_workers));
    pools.jobs = std::make_shared<varno::ThreadJobRunner>(pools.index_pool->thread_count());
    pools.search_threads =
        settings.search_workers == 0 ? varno::available_parallelism() : std::size_t{settings.search_workers};
    pools.search_pool = std::make_shared<tbb::task_arena>(static_cast<int>(pools.search_threads));
    return std::make_unique<ManagerWorkspaceSource>(std::move(pools), std::move(events), std::move(listeners));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace workspace_native::grep
