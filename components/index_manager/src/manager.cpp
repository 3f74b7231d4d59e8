#include "index_manager/manager.hpp"


#include <fmt/format.h>

#include "base/free_memory.hpp"

#include "git_access/git_repository.hpp"
#include "git_access/repo_access.hpp"
#include "git_access/repository_info.hpp"
#include "git_access/worktree_status.hpp"

namespace varno {

namespace {

// "refs/heads/main" -> "main"; other categories likewise.
std::string short_reference_name(std::string_view name) {
  for (std::string_view prefix : {"refs/heads/", "refs/remotes/", "refs/tags/", "refs/"}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  // Lossy UTF-8: replace every byte that does not start or continue a valid
  // sequence with U+FFFD.
  std::string out;
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  while (i < name.size()) {
    const unsigned char c = bytes[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= name.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (bytes[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(name.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

HeadState read_head(git_repository& repository) {
  HeadState state;
  git::HeadRef head = git::read_head_ref(repository);
  if (head.branch) state.branch = short_reference_name(*head.branch);
  state.commit = head.commit;
  return state;
}

}  // namespace

std::optional<git::Oid> read_head_state(HeadState& state, git_repository& repository) {
  HeadState now = read_head(repository);
  state.branch = std::move(now.branch);
  if (now.commit == state.commit) return std::nullopt;
  state.commit = now.commit;
  return now.commit;
}

std::string head_branch_text(const HeadState& state) {
  return state.branch ? *state.branch : std::string("<detached HEAD>");
}

std::string head_commit_text(const HeadState& state) {
  return state.commit ? state.commit->hex() : std::string(40, '0');
}


std::optional<ignore::GitExclusions> WorktreeExclusions::batch(git_repository& repository) const {
  auto rules = git::worktree_ignore_rules(repository);
  if (!rules) return std::nullopt;
  return ignore::GitExclusions(*rules);
}

git::GitResult<std::shared_ptr<IndexManager>> IndexManager::create(ManagerConfig config,
                                                                   std::shared_ptr<IndexWorkerPool> index_pool,
                                                                   std::shared_ptr<ManagerJobs> jobs,
                                                                   std::shared_ptr<const IndexBuildBackend> builder,
                                                                   std::shared_ptr<base::EventSink> events) {
  auto repository = git::open_repository(config.root, git::RepoFiles::Refs);
  if (!repository) return std::unexpected(std::move(repository.error()));
  auto manager = std::make_shared<IndexManager>(std::move(config), std::move(index_pool), std::move(jobs),
                                                std::move(builder), std::move(events));
  if (manager->head) {
    std::lock_guard lock(manager->head->mutex);
    read_head_state(manager->head->value, **repository);
    manager->events->info(fmt::format("initialized head tracking (current branch = '{}', current commit = {})",
                                      head_branch_text(manager->head->value),
                                      head_commit_text(manager->head->value)));
  }
  return manager;
}

IndexManager::IndexManager(ManagerConfig config, std::shared_ptr<IndexWorkerPool> pool,
                           std::shared_ptr<ManagerJobs> job_runner, std::shared_ptr<const IndexBuildBackend> backend,
                           std::shared_ptr<base::EventSink> sink)
    : root(std::move(config.root)),
      excludes(std::move(config.excludes)),
      limits(config.limits),
      bare(config.bare),
      index_pool(std::move(pool)),
      jobs(std::move(job_runner)),
      builder(std::move(backend)),
      events(std::move(sink)) {
  if (config.with_status_cache) status_cache = std::make_unique<Guarded<StatusCache>>();
  if (config.with_head_tracking) head = std::make_unique<Guarded<HeadState>>();
  if (config.with_exclusions) exclusion_stack = std::make_unique<Guarded<WorktreeExclusions>>();
}

IndexManager::~IndexManager() {
  {
    std::unique_ptr<Index> dropped;
    {
      auto guard = current.write();
      dropped = std::move(guard.value());
    }
  }
  pending.clear();
  base::release_free_memory();
}

const std::expected<std::filesystem::path, std::string>& IndexManager::cache_path() {
  std::call_once(cache_path_once_, [this] {
    auto dir = git::index_cache_dir(root);
    if (dir) cache_path_ = std::move(*dir);
    else cache_path_ = std::unexpected(dir.error().message());
  });
  return cache_path_;
}

bool IndexManager::has_index() {
  auto guard = current.write();
  return guard.value() != nullptr;
}

void report_unread_documents(IndexManager& manager, Index& index) {
  for (const auto& unread : index.take_unread_documents()) {
    manager.events->error(
        fmt::format("cannot read '{}' ({}); left out of the index until it changes", unread.path, unread.error));
  }
}

void remove_disk_index(IndexManager& manager, DiskIndexPath entry) {
  const auto path = entry.index_dir();
  auto removed = std::move(entry).remove();
  if (removed) manager.events->info(fmt::format("removed disk index at '{}'", path.string()));
  else manager.events->error(fmt::format("failed to remove disk index: {}", removed.error().to_string()));
}

}  // namespace varno
