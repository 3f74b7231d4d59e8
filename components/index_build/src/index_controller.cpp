#include "index_build/index_controller.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "git_access/git_repository.hpp"
#include "git_access/repo_access.hpp"
#include "index_build/index_builder.hpp"
#include "index_build/path_filter.hpp"
#include "index_build/spill_build.hpp"
#include "git_access/repository_info.hpp"
#include "git_access/submodule_list.hpp"

namespace varno {

namespace {

constexpr std::string_view kTarget = "varno::controller";

IndexError from_git(const git::GitError& error) { return IndexError::other(error.message()); }

git::SubmodulePathFilter submodule_filter(const ignore::GitignoreMatcher& negated) {
  git::SubmodulePathFilter filter;
  filter.root = negated.root().string();
  filter.has_patterns = !negated.is_empty();
  filter.match = [negated](std::string_view path, bool is_dir) {
    const auto verdict = ignore::gitignore_match_path(negated, path, is_dir);
    if (verdict.is_whitelist()) return git::PathVerdict::Whitelist;
    if (verdict.is_ignore()) return git::PathVerdict::Ignore;
    return git::PathVerdict::None;
  };
  return filter;
}

}  // namespace

SpillBudget bound_pack_maps_for_builds(std::size_t threads) {
  const SpillBudget budget = spill_budget(kInProcessBuildMemoryLimit, threads);
  git::limit_pack_maps(budget.pack_window, budget.pack_mapped_limit);
  return budget;
}

std::expected<void, IndexError> bound_build_memory(IndexBuilder& builder, const std::filesystem::path& output_dir,
                                                   const std::filesystem::path& worktree, const git::Oid& commit,
                                                   std::size_t threads) {
  const SpillBudget budget = bound_pack_maps_for_builds(threads);
  std::error_code ec;
  std::filesystem::create_directories(output_dir, ec);  // a failure shows when the store cannot be made
  auto store = SpillableIndex::create(output_dir, budget.store_limit, make_sparse_freq_hasher(),
                                      SpillBuildContext{worktree, commit.bytes});
  if (!store) return std::unexpected(std::move(store.error()));
  builder.file_postings_into(std::move(*store));
  return {};
}

BuildFileFilter make_build_file_filter(std::shared_ptr<const ignore::IndexFileFilter> filter) {
  if (!filter) return accept_all_files();
  return [filter = std::move(filter)](std::string_view path) { return filter->accepts(path); };
}

IndexController::IndexController(IndexWorkerPool& pool, BuildFileFilter filter,
                                 std::optional<std::vector<std::string>> path_patterns)
    : pool_(pool), filter_(std::move(filter)), path_patterns_(std::move(path_patterns)) {}

std::expected<ControllerBuild, IndexError> IndexController::build(const std::filesystem::path& worktree,
                                                                  const git::Oid& commit,
                                                                  const std::filesystem::path& output_dir) {
  auto repository = git::open_repository(worktree, git::RepoFiles::All);
  if (!repository) return std::unexpected(from_git(repository.error()));

  IndexBuilder builder(commit, make_sparse_freq_hasher(), /*with_definitions=*/false, /*max_threads=*/0);
  if (auto bounded = bound_build_memory(builder, output_dir, worktree, commit, pool_.thread_count()); !bounded)
    return std::unexpected(std::move(bounded.error()));
  auto indexed = builder.build_with_git(**repository, filter_, pool_);
  if (!indexed) return std::unexpected(from_git(indexed.error()));
  std::size_t total = *indexed;

  std::optional<git::SubmodulePathFilter> filter;
  if (path_patterns_) {
    auto filters = build_index_path_filters(worktree, *path_patterns_);
    if (!filters) return std::unexpected(std::move(filters.error()));
    filter = submodule_filter(filters->negated);
  }
  auto submodules = git::list_submodules(**repository, filter ? &*filter : nullptr);
  if (!submodules) return std::unexpected(from_git(submodules.error()));

  for (const auto& submodule : *submodules) {
    auto sub_repository = git::open_repository(worktree / submodule.path, git::RepoFiles::All);
    if (!sub_repository) {
      LOG_WARN(kTarget, fmt::format("failed to open submodule: {}", sub_repository.error().message()),
               {"submodule", submodule.path});
      continue;
    }
    auto sub_indexed = builder.index_submodule(**sub_repository, submodule.commit_id, submodule.path, filter_, pool_);
    if (!sub_indexed) {
      LOG_WARN(kTarget, fmt::format("failed to index submodule: {}", sub_indexed.error().message()),
               {"submodule", submodule.path});
      continue;
    }
    LOG_DEBUG(kTarget, "indexed submodule", {"submodule", submodule.path}, {"indexed", *sub_indexed});
    total += *sub_indexed;
  }

  auto revision = git::count_commits_from(**repository, commit.bytes);
  if (!revision) return std::unexpected(from_git(revision.error()));
  auto written = std::move(builder).serialize(output_dir, *revision);
  if (!written) return std::unexpected(std::move(written.error()));
  return ControllerBuild{total, std::move(*written)};
}

}  // namespace varno
