#include "index_manager/manager_reset.hpp"


#include <fmt/format.h>

#include <chrono>

#include "base/log.hpp"
#include "git_access/git_repository.hpp"
#include "index_build/path_filter.hpp"
#include "overlay_index/reset.hpp"
#include "git_access/submodule_list.hpp"
#include "git_access/repository_info.hpp"
#include "base/duration.hpp"

namespace varno {

namespace {

ErrorCause cause_of(std::string message) { return ErrorCause::from_message(std::move(message)); }

git::SubmodulePathFilter submodule_filter(const ignore::GitignoreMatcher& negated) {
  git::SubmodulePathFilter filter;
  filter.root = negated.root().string();
  filter.has_patterns = !negated.is_empty();
  filter.match = [&negated](std::string_view path, bool is_dir) {
    const auto verdict = ignore::gitignore_match_path(negated, path, is_dir);
    if (verdict.is_whitelist()) return git::PathVerdict::Whitelist;
    if (verdict.is_ignore()) return git::PathVerdict::Ignore;
    return git::PathVerdict::None;
  };
  return filter;
}

std::string limits_debug(const ManagerLimits& limits) {
  return fmt::format("IndexLimits {{ max_in_memory_documents: Some({}), max_untracked_documents: Some({}) }}",
                     limits.max_in_memory_documents, limits.max_untracked_documents);
}

}  // namespace

WorktreeStatus worktree_status_of(const git::ChangedFile& change) {
  switch (change.kind) {
    case git::TreeChangeKind::Modified: return WorktreeStatus::Modified;
    case git::TreeChangeKind::Deleted: return WorktreeStatus::Deleted;
    case git::TreeChangeKind::Added: return change.tracked ? WorktreeStatus::Added : WorktreeStatus::Untracked;
  }
  return WorktreeStatus::Modified;
}

void replace_status_cache(StatusCache& cache, const std::vector<git::ChangedFile>& changes) {
  cache.entries.clear();
  cache.valid = true;
  for (const auto& change : changes) cache.entries[change.path] = worktree_status_of(change);
}

std::expected<void, IndexManagerError> reset_index_to_head(IndexManager& manager, const git::Oid& head,
                                                           DiskIndexPtr base) {
  std::optional<IndexPathFilters> filters;
  if (manager.excludes) {
    auto built = build_index_path_filters(manager.root, *manager.excludes);
    if (!built) return std::unexpected(IndexManagerError::failed(cause_of(built.error().to_string())));
    filters = std::move(*built);
  }
  auto index = std::make_unique<Index>(manager.root, std::move(base), std::move(filters));

  // The worktree state comes from git's status below; what file events
  // recorded so far is superseded. It is kept aside and put back if the
  // reset fails, so a failed reset loses nothing.
  auto taken = manager.pending.take_all();
  manager.pending.clear();
  auto restore_pending = [&] {
    if (!taken) return;
    for (auto& [path, event] : taken->changes) event.dirty = false;
    manager.pending.record_events(taken->changes);
  };
  if (manager.status_cache) {
    std::lock_guard lock(manager.status_cache->mutex);
    manager.status_cache->value.entries.clear();
    manager.status_cache->value.valid = false;
  }

  auto repository = git::open_repository(manager.root, git::RepoFiles::All);
  if (!repository) {
    restore_pending();
    return std::unexpected(IndexManagerError::unreadable(cause_of(repository.error().message())));
  }
  auto fail = [&](IndexManagerError error) -> std::unexpected<IndexManagerError> {
    manager.events->error(fmt::format("failed to reset index: {}", error.debug()));
    restore_pending();
    return std::unexpected(std::move(error));
  };

  const auto started = std::chrono::steady_clock::now();
  std::size_t n_commit = 0;
  std::size_t n_worktree = 0;
  std::vector<git::ChangedFile> changes;
  {
    base::log::Span span("varno::index", "reset_to_worktree_",
                         {{"repository", manager.root.string()},
                          {"head_sha", head.hex()},
                          {"limits", limits_debug(manager.limits)}});
    const std::size_t in_memory_limit = manager.limits.max_in_memory_documents;
    auto reset = reset_to_commit(*index, **repository, head, *manager.index_pool, in_memory_limit);
    if (!reset) {
      if (reset.error().is_pending_limit()) {
        restore_pending();
        return std::unexpected(
            IndexManagerError::too_large(std::get<PendingLimitError>(reset.error().error).documents));
      }
      return fail(IndexManagerError::unreadable(cause_of(reset.error().message())));
    }
    n_commit = *reset;

    std::optional<git::SubmodulePathFilter> submodule_path_filter;
    if (index->path_filters()) submodule_path_filter = submodule_filter(index->path_filters()->negated);
    auto submodules = git::list_submodules(**repository, submodule_path_filter ? &*submodule_path_filter : nullptr);
    std::vector<git::SubmoduleCommit> submodule_list;
    if (submodules) submodule_list = std::move(*submodules);

    auto collected = git::collect_changed_files(**repository);
    if (!collected) return fail(IndexManagerError::unreadable(cause_of(collected.error().message())));
    changes = std::move(*collected);

    const auto workdir = git::worktree_dir(**repository);
    if (!workdir) return fail(IndexManagerError::failed(cause_of("repository has no worktree")));
    const std::filesystem::path& worktree = *workdir;

    for (const auto& submodule : submodule_list) {
      auto sub = git::open_repository(worktree / submodule.path, git::RepoFiles::All);
      if (!sub) continue;
      const std::size_t before = changes.size();
      auto status = [&]() -> git::GitResult<void> {
        auto checked = git::reject_truncated_git_index(git::git_dir(**sub));
        if (!checked) return std::unexpected(std::move(checked.error()));
        auto sub_changes = git::collect_changed_files(**sub, submodule.commit_id);
        if (!sub_changes) return std::unexpected(std::move(sub_changes.error()));
        for (auto& change : *sub_changes) {
          changes.push_back({submodule.path + "/" + change.path, change.tracked, change.kind});
        }
        return {};
      }();
      if (!status) {
        LOG_WARN("varno::git", "failed to compute submodule status: {}", {"submodule", submodule.path},
                 {"indexed", submodule.commit_id.hex()}, {"error", status.error().message()});
      }
      (void)before;
    }

    std::uint64_t untracked = 0;
    for (const auto& change : changes) untracked += change.tracked ? 0 : 1;
    if (untracked >= manager.limits.max_untracked_documents) {
      return fail(IndexManagerError::too_many_untracked(untracked));
    }

    std::vector<PendingDocument> documents;
    documents.reserve(changes.size());
    for (const auto& change : changes) documents.push_back({change.path, change.kind});
    const std::size_t worktree_limit = in_memory_limit > n_commit ? in_memory_limit - n_commit : 0;
    auto batch = insert_pending_documents(*index, documents, worktree_limit);
    if (!batch) {
      restore_pending();
      return std::unexpected(IndexManagerError::too_large(batch.error().documents));
    }
    if (!batch->empty()) n_worktree = index->add_documents(*manager.index_pool, *batch);
  }
  report_unread_documents(manager, *index);

  const auto elapsed = std::chrono::steady_clock::now() - started;
  manager.events->info(fmt::format("reset index to head in {}: {} documents in commit, {} in worktree",
                                   base::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)),
                                   n_commit, n_worktree));
  if (manager.status_cache) {
    std::lock_guard lock(manager.status_cache->mutex);
    replace_status_cache(manager.status_cache->value, changes);
  }
  repository->reset();
  auto guard = manager.current.write();
  guard.value() = std::move(index);
  return {};
}

}  // namespace varno
