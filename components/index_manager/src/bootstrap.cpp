#include "index_manager/bootstrap.hpp"


#include <fmt/format.h>

#include <chrono>

#include "base/log.hpp"
#include "git_access/git_repository.hpp"
#include "index_manager/index_selection.hpp"
#include "index_manager/manager_reset.hpp"
#include "index_build/path_filter.hpp"
#include "git_access/repo_access.hpp"
#include "overlay_index/reset.hpp"
#include "git_access/tree_diff.hpp"
#include "git_access/repository_info.hpp"
#include "base/duration.hpp"

namespace varno {

namespace {

constexpr std::string_view kTarget = "varno::manager";

using Outcome = std::expected<void, IndexManagerError>;

ErrorCause cause_of(std::string message) { return ErrorCause::from_message(std::move(message)); }

IndexManagerError failed(const git::GitError& error) { return IndexManagerError::failed(cause_of(error.message())); }

// A read of the repository or the worktree that failed: a later change of
// files may mend it.
IndexManagerError unreadable(const git::GitError& error) {
  return IndexManagerError::unreadable(cause_of(error.message()));
}

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

std::string reason_of(const IndexManagerError& error) {
  switch (error.kind()) {
    case IndexManagerError::Kind::TooLarge: return "too_large";
    case IndexManagerError::Kind::TooManyUntracked: return "too_many_untracked";
    case IndexManagerError::Kind::Failed:
    case IndexManagerError::Kind::Unreadable: return "failed";
    case IndexManagerError::Kind::NoIndexFound: return "no_index_found";
    case IndexManagerError::Kind::Git: return "git_open";
  }
  return "failed";
}

// The commit an on-disk index answers for (a segment's base commit when it
// records one).
git::Oid candidate_commit(const DiskIndex& index) {
  return git::Oid{index.recorded_commit_id().value_or(index.commit_id())};
}

Outcome install_bare_index(IndexManager& manager, const git::Oid& base, DiskIndexPtr loaded, bool reindex,
                           git_repository& repository) {
  std::optional<IndexPathFilters> filters;
  if (manager.excludes) {
    auto built = build_index_path_filters(manager.root, *manager.excludes);
    if (!built) return std::unexpected(IndexManagerError::failed(cause_of(built.error().to_string())));
    filters = std::move(*built);
  }
  auto index = std::make_unique<Index>(manager.root, std::move(loaded), std::move(filters));
  index->set_bare_head(base);
  manager.pending.clear();
  if (reindex) {
    const auto started = std::chrono::steady_clock::now();
    auto reset = reset_to_commit(*index, repository, base, *manager.index_pool, manager.limits.max_in_memory_documents);
    if (!reset) {
      if (reset.error().is_pending_limit()) {
        return std::unexpected(
            IndexManagerError::too_large(std::get<PendingLimitError>(reset.error().error).documents));
      }
      return std::unexpected(IndexManagerError::unreadable(cause_of(reset.error().message())));
    }
    manager.events->info(
        fmt::format("bare reset index to head in {}: {} paths reindexed", base::format_duration(since(started)), *reset));
  }
  auto guard = manager.current.write();
  guard.value() = std::move(index);
  return {};
}

// The branch tip with the most commits, for a repository whose HEAD is unborn.
git::GitResult<git::Oid> best_branch_tip(git_repository& repository) {
  const std::string context = "HEAD is unborn and no branch tip resolves to a commit: ";
  auto tips = git::local_branch_commits(repository);
  if (!tips) return std::unexpected(git::make_error(context + "iterate local branches"));
  std::optional<std::pair<git::Oid, std::uint64_t>> best;
  for (const git::Oid& id : *tips) {
    auto count = git::count_commits_from(repository, id.bytes);
    if (!count) continue;
    if (!best || *count > best->second) best = {id, *count};
  }
  if (!best) return std::unexpected(git::make_error(context + "no branch tips found"));
  return best->first;
}

Outcome bootstrap_bare(IndexManager& manager, const std::filesystem::path& cache_path, git_repository& repository) {
  std::optional<git::Oid> base;
  if (auto head = git::rev_parse_single(repository, "HEAD")) base = *head;
  if (!base) {
    auto tip = best_branch_tip(repository);
    if (!tip) return std::unexpected(failed(tip.error()));
    base = *tip;
  }
  auto revision = git::count_commits_from(repository, base->bytes);
  if (!revision) return std::unexpected(unreadable(revision.error()));
  manager.events->info(fmt::format("bare bootstrap: base {} (rev {})", base->hex(), *revision));

  auto best = find_best_index(manager, cache_path, static_cast<std::int64_t>(*revision));
  if (auto* found = std::get_if<BestIndex::Found>(&best.outcome)) {
    const auto candidate = candidate_commit(*found->index);
    if (candidate == *base) return install_bare_index(manager, *base, std::move(found->index), false, repository);
    auto changed = git::diff_trees(repository, candidate, *base);
    if (!changed) return std::unexpected(unreadable(changed.error()));
    if (changed->size() <= manager.limits.max_changed_paths) {
      return install_bare_index(manager, *base, std::move(found->index), true, repository);
    }
    manager.events->info(fmt::format("bare cache: {} changed paths exceeds limit {}; full rebuild", changed->size(),
                                     manager.limits.max_changed_paths));
  }
  auto built = build_index_for_commit(manager, cache_path, *base);
  if (!built) return std::unexpected(IndexManagerError::no_index_found());
  auto loaded = deserialize_disk_index(built->index);
  if (!loaded) {
    manager.events->error(fmt::format("failed to deserialize newly built bare index: {}", loaded.error().to_string()));
    return std::unexpected(IndexManagerError::no_index_found());
  }
  return install_bare_index(manager, *base, std::move(*loaded), false, repository);
}

Outcome bootstrap_worktree(IndexManager& manager, const std::filesystem::path& cache_path,
                           git_repository& repository) {
  auto head = git::rev_parse_single(repository, "HEAD");
  // An unborn HEAD too: the first commit mends it.
  if (!head) return std::unexpected(unreadable(head.error()));
  auto revision = git::count_commits_from(repository, head->bytes);
  if (!revision) return std::unexpected(unreadable(revision.error()));
  manager.events->info(fmt::format("looking for best possible index (current_sha={})", head->hex()));

  // Builds at `commit`; falls back to HEAD when resetting it to HEAD needs
  // too many in-memory documents.
  auto build_at = [&](const git::Oid& commit) -> Outcome {
    auto outcome = build_and_load_index(manager, cache_path, commit, *head);
    if (!outcome && outcome.error().kind() == IndexManagerError::Kind::TooLarge && commit != *head) {
      manager.events->info(fmt::format("index for commit {} needs {} in-memory entries to reset to {}; rebuilding "
                                       "at current commit",
                                       commit.hex(), outcome.error().count(), head->hex()));
      return build_and_load_index(manager, cache_path, *head, *head);
    }
    return outcome;
  };

  auto best = find_best_index(manager, cache_path, static_cast<std::int64_t>(*revision));
  if (auto* found = std::get_if<BestIndex::Found>(&best.outcome)) {
    const auto candidate = candidate_commit(*found->index);
    manager.events->info(fmt::format("loading index for commit {}", to_hex(found->index->commit_id())));
    auto outcome = reset_index_to_head(manager, *head, std::move(found->index));
    if (!outcome && outcome.error().kind() == IndexManagerError::Kind::TooLarge && candidate != *head) {
      manager.events->info(fmt::format("cached index for commit {} needs {} in-memory entries to reset to {}; "
                                       "rebuilding at current commit",
                                       candidate.hex(), outcome.error().count(), head->hex()));
      return build_and_load_index(manager, cache_path, *head, *head);
    }
    return outcome;
  }
  if (auto* not_found = std::get_if<BestIndex::NotFound>(&best.outcome)) {
    manager.events->info(
        fmt::format("no candidate indexes found (best is {} commits away)", not_found->best_distance));
    return build_at(*head);
  }
  auto main = git::default_branch(repository);
  if (!main) return std::unexpected(failed(main.error()));
  auto main_revision = git::count_commits_from(repository, main->bytes);
  if (!main_revision) return std::unexpected(unreadable(main_revision.error()));
  const std::int64_t difference = static_cast<std::int64_t>(*main_revision) - static_cast<std::int64_t>(*revision);
  const std::int64_t distance = difference < 0 ? -difference : difference;
  if (distance < manager.limits.max_index_revision_diff) {
    manager.events->info(
        fmt::format("no candidate indexes found; building for main branch (commit={})", main->hex()));
    return build_at(*main);
  }
  manager.events->info(fmt::format("main branch is {} commits away; falling back to current commit", distance));
  return build_at(*head);
}

}  // namespace

std::string BootstrapError::message() const {
  if (const auto* manager_error = std::get_if<IndexManagerError>(&error)) return manager_error->message();
  return std::get<std::string>(error);
}

std::expected<BuiltIndex, IndexError> build_index_for_commit(IndexManager& manager,
                                                             const std::filesystem::path& cache_path,
                                                             const git::Oid& commit) {
  base::log::Span span(kTarget, "build_index_for_commit",
                       {{"cache_path", cache_path.string()}, {"commit_sha", commit.hex()}});
  manager.events->info(fmt::format("starting index build (root={}, cache_path={}, commit_sha={})",
                                   manager.root.string(), cache_path.string(), commit.hex()));
  const auto started = std::chrono::steady_clock::now();
  auto built = manager.bare ? manager.builder->build_bare_index(cache_path, manager.root, commit)
                            : manager.builder->build_index(cache_path, manager.root, commit);
  if (!built) {
    manager.events->error(fmt::format("index build failed: {}", built.error().to_string()));
    return built;
  }
  manager.events->info(fmt::format("index constructed in {}: {} ({} documents indexed)",
                                   base::format_duration(since(started)), built->index.index_dir().string(),
                                   built->indexed));
  return built;
}

std::expected<void, IndexManagerError> build_and_load_index(IndexManager& manager,
                                                            const std::filesystem::path& cache_path,
                                                            const git::Oid& commit, const git::Oid& current) {
  auto built = build_index_for_commit(manager, cache_path, commit);
  if (!built) return std::unexpected(IndexManagerError::no_index_found());
  const auto path = built->index.index_dir().string();
  manager.events->info(fmt::format("constructed new index in path: {}", path));
  auto loaded = deserialize_disk_index(built->index);
  if (!loaded) {
    manager.events->error(fmt::format("failed to deserialize newly built index at {}: {}", path,
                                      loaded.error().to_string()));
    return std::unexpected(IndexManagerError::no_index_found());
  }
  return reset_index_to_head(manager, current, std::move(*loaded));
}

std::expected<void, BootstrapError> bootstrap(IndexManager& manager) {
  const std::uint64_t generation = manager.bootstrap_generation.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard lock(manager.last_bootstrap.mutex);
    manager.last_bootstrap.value = IndexBootstrapStatus::in_progress();
  }
  std::expected<void, BootstrapError> result;
  {
    base::log::Span span(kTarget, "bootstrap");
    manager.set_status(IndexStatus::Pending);

    const auto& cache = manager.cache_path();
    if (!cache) {
      result = std::unexpected(BootstrapError{"Failed to get cache path: " + cache.error()});
      manager.set_status(IndexStatus::Error);
    } else {
      manager.events->info(fmt::format("bootstrapping repository index at '{}' (cache_path={})",
                                       manager.root.string(), cache->string()));
      remove_stale_build_dirs(manager, *cache);
      Outcome outcome;
      auto repository = git::open_repository(manager.root, git::RepoFiles::All);
      if (!repository) {
        // The bootstrap's own report has a fixed text; the cause (a file
        // planted in .git, say) is told here.
        manager.events->error(fmt::format("failed to open repository: {}", repository.error().message()));
        outcome = std::unexpected(unreadable(repository.error()));
      } else if (manager.bare) {
        outcome = bootstrap_bare(manager, *cache, **repository);
      } else {
        outcome = bootstrap_worktree(manager, *cache, **repository);
      }
      if (outcome) {
        manager.set_status(IndexStatus::Ready);
      } else {
        const auto& error = outcome.error();
        switch (error.kind()) {
          case IndexManagerError::Kind::TooLarge: manager.set_status(IndexStatus::TooLarge, error.count()); break;
          case IndexManagerError::Kind::NoIndexFound: manager.set_status(IndexStatus::BuildFailed); break;
          default: manager.set_status(IndexStatus::Error); break;
        }
        result = std::unexpected(BootstrapError{error});
      }
    }
  }
  if (manager.bootstrap_generation.load(std::memory_order_acquire) == generation + 1) {
    IndexBootstrapStatus recorded = IndexBootstrapStatus::succeeded();
    bool failed_on_read = false;
    if (!result) {
      if (const auto* manager_error = std::get_if<IndexManagerError>(&result.error().error)) {
        recorded = IndexBootstrapStatus::failed(reason_of(*manager_error));
        failed_on_read = manager_error->kind() == IndexManagerError::Kind::Unreadable;
      } else {
        const auto text = result.error().message();
        recorded = IndexBootstrapStatus::failed(text.find("retries") != std::string::npos ? "retries_exhausted"
                                                                                            : "failed");
      }
    }
    std::lock_guard lock(manager.last_bootstrap.mutex);
    manager.last_bootstrap.value = std::move(recorded);
    manager.last_bootstrap_failed_on_read = failed_on_read;
  }
  return result;
}

void run_bootstrap_job(const std::shared_ptr<IndexManager>& manager) {
  const auto started = std::chrono::steady_clock::now();
  auto result = bootstrap(*manager);
  if (!result) {
    manager->events->error(fmt::format("index failed to bootstrap: {}", result.error().message()));
    return;
  }
  manager->events->info(fmt::format("index OK in {}", base::format_duration(since(started))));
  if (manager->on_bootstrapped) manager->on_bootstrapped();
}

void spawn_bootstrap_job(std::shared_ptr<IndexManager> manager) {
  auto& jobs = *manager->jobs;
  jobs.spawn([manager = std::move(manager)] { run_bootstrap_job(manager); });
}

}  // namespace varno
