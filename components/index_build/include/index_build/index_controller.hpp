// The in-process index build of the search index manager: builds the index
// of one commit of a worktree's repository, with its submodules under their
// path prefixes, and publishes it in an output (cache) directory.
//
// Memory: a build holds at most about kInProcessBuildMemoryLimit, the
// posting store spilling to a temporary directory in the output directory
// when it must (the index is the same either way).
//
// Thread safety: a controller may run several builds at once from different
// threads; they share its pool and filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ignore/file_types.hpp"
#include "git_access/git_oid.hpp"
#include "ngram_index/index_dir.hpp"
#include "ngram_index/index_error.hpp"
#include "index_build/index_worker_pool.hpp"
#include "index_build/spill_build.hpp"

namespace varno {

class IndexBuilder;

// What one in-process build may hold, all of it: postings, readers' blobs,
// libgit2's pack maps and the writer.
// With the editor's own memory beside it, the process stays within 1 GB.
inline constexpr std::uint64_t kInProcessBuildMemoryLimit = 512ull * 1024 * 1024;

// Bounds libgit2's pack maps (a process-wide setting) for in-process
// builds with `threads` readers, and returns the build's budget. Called as
// early as the process may read a pack: a window mapped before keeps its
// size (by default the whole pack) for as long as the pack stays open.
SpillBudget bound_pack_maps_for_builds(std::size_t threads);

// Makes `builder` file its postings into a spilling store inside
// `output_dir` sized for kInProcessBuildMemoryLimit with `threads` readers,
// and bounds libgit2's pack maps (a process-wide setting) to match. The
// error of creating the spill directory.
std::expected<void, IndexError> bound_build_memory(IndexBuilder& builder, const std::filesystem::path& output_dir,
                                                   const std::filesystem::path& worktree, const git::Oid& commit,
                                                   std::size_t threads);

// The build filter of a file-selection filter of the ignore rules.
BuildFileFilter make_build_file_filter(std::shared_ptr<const ignore::IndexFileFilter> filter);

struct ControllerBuild {
  std::size_t indexed = 0;  // entries accepted in the repository and its submodules
  DiskIndexPath index;
};

class IndexController {
 public:
  // `path_patterns`: the manager's gitignore-syntax path patterns (none when
  // it has none); matching submodules are left out of builds.
  IndexController(IndexWorkerPool& pool, BuildFileFilter filter,
                  std::optional<std::vector<std::string>> path_patterns = std::nullopt);

  // Opening the repository, the build of the main repository, the pattern
  // compilation, the submodule listing, the commit count and the write end
  // the build with their error; a submodule that cannot be opened or
  // indexed is logged and left out.
  std::expected<ControllerBuild, IndexError> build(const std::filesystem::path& worktree, const git::Oid& commit,
                                                   const std::filesystem::path& output_dir);

 private:
  IndexWorkerPool& pool_;
  BuildFileFilter filter_;
  std::optional<std::vector<std::string>> path_patterns_;
};

}  // namespace varno
