#include "index_manager/inprocess_builder.hpp"

#include "git_access/git_repository.hpp"
#include "index_build/index_builder.hpp"
#include "index_build/index_controller.hpp"
#include "git_access/repo_access.hpp"

namespace varno {

InProcessBuilder::InProcessBuilder(std::shared_ptr<IndexWorkerPool> pool, ignore::FileFilter filter_mode,
                                   std::optional<std::vector<std::string>> excludes)
    : pool_(std::move(pool)), filter_(ignore::build_file_filter(filter_mode)), excludes_(std::move(excludes)) {
  // Before the workspace's repository is first read: its pack maps stay
  // as large as they were first made.
  bound_pack_maps_for_builds(pool_->thread_count());
}

bool InProcessBuilder::accepts_path(std::string_view path) const { return filter_->accepts(path); }

std::expected<BuiltIndex, IndexError> InProcessBuilder::build_index(const std::filesystem::path& cache_dir,
                                                                    const std::filesystem::path& root,
                                                                    const git::Oid& commit) const {
  auto filter = filter_;
  IndexController controller(*pool_, [filter](std::string_view path) { return filter->accepts(path); },
                             excludes_);
  auto built = controller.build(root, commit, cache_dir);
  if (!built) return std::unexpected(std::move(built.error()));
  return BuiltIndex{built->indexed, std::move(built->index)};
}

std::expected<BuiltIndex, IndexError> InProcessBuilder::build_bare_index(const std::filesystem::path& cache_dir,
                                                                         const std::filesystem::path& root,
                                                                         const git::Oid& commit) const {
  auto repository = git::open_repository(root, git::RepoFiles::All);
  if (!repository) return std::unexpected(IndexError::other(repository.error().message()));
  IndexBuilder builder(commit, make_sparse_freq_hasher(), /*with_definitions=*/false);
  if (auto bounded = bound_build_memory(builder, cache_dir, root, commit, pool_->thread_count()); !bounded)
    return std::unexpected(std::move(bounded.error()));
  auto filter = filter_;
  auto indexed =
      builder.build_with_git(**repository, [filter](std::string_view path) { return filter->accepts(path); }, *pool_);
  if (!indexed) return std::unexpected(IndexError::other(indexed.error().message()));
  auto revision = git::count_commits_from(**repository, commit.bytes);
  if (!revision) return std::unexpected(IndexError::other(revision.error().message()));
  auto written = std::move(builder).serialize(cache_dir, *revision);
  if (!written) return std::unexpected(std::move(written.error()));
  return BuiltIndex{*indexed, std::move(*written)};
}

}  // namespace varno
