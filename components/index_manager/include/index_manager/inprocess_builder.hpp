// The builder that indexes a commit inside this process, on the index
// worker pool. Accepts a worktree path by the file filter of its mode; the
// workspace's exclude patterns only decide which submodules are built.
//
// Thread safety: immutable after construction; builds may run at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ignore/file_types.hpp"
#include "index_build/index_worker_pool.hpp"
#include "index_manager/manager_builder.hpp"

namespace varno {

class InProcessBuilder final : public IndexBuildBackend {
 public:
  InProcessBuilder(std::shared_ptr<IndexWorkerPool> pool, ignore::FileFilter filter_mode,
                   std::optional<std::vector<std::string>> excludes);

  bool accepts_path(std::string_view path) const override;
  std::expected<BuiltIndex, IndexError> build_index(const std::filesystem::path& cache_dir,
                                                    const std::filesystem::path& root,
                                                    const git::Oid& commit) const override;
  std::expected<BuiltIndex, IndexError> build_bare_index(const std::filesystem::path& cache_dir,
                                                         const std::filesystem::path& root,
                                                         const git::Oid& commit) const override;

 private:
  std::shared_ptr<IndexWorkerPool> pool_;
  std::shared_ptr<const ignore::IndexFileFilter> filter_;
  std::optional<std::vector<std::string>> excludes_;
};

}  // namespace varno
