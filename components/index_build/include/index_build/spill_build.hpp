// The memory-bounded build of one commit's index: every file of the commit's
// tree, and of each submodule declared in .gitmodules (at the commit HEAD's
// tree records for it), goes into a SpillableIndex on a worker pool; the
// store's merged stream is then written by the streaming index writer.
//
// A spill that fails fails the build (its postings would be missing from the
// index); the build never publishes an incomplete index. The spill directory
// is gone when the call returns, whatever the outcome.
//
// Thread safety: one call per store; the call blocks its caller and runs the
// file work on the pool.
#pragma once

#include <tbb/task_arena.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "ignore/file_types.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"
#include "ngram_index/index_dir.hpp"
#include "ngram_index/index_error.hpp"
#include "ngram_index/index_writer.hpp"
#include "index_build/spillable_index.hpp"

namespace varno {

struct SpillBuildResult {
  std::uint64_t accepted = 0;  // files the filter took up, also those skipped later
  DiskIndexPath index;
};

// How a memory limit for the whole build process is shared out. The
// posting store gets what is left after the pack-file maps and the
// readers' buffers, halved: while one full map is written to a segment,
// the workers fill the next. Never below the store's floor, so a limit too
// small for the repository still builds, spilling more often.
struct SpillBudget {
  std::uint64_t store_limit = 0;
  std::size_t pack_window = 0;        // libgit2's pack map window
  std::size_t pack_mapped_limit = 0;  // and its cap on what stays mapped
};
SpillBudget spill_budget(std::uint64_t process_limit, std::size_t threads);

// Indexes `commit`'s tree of `repository` under `prefix` into `store`.
// Returns the number of files the filter accepted; the tree walk's error, or
// the first failed spill.
std::expected<std::uint64_t, IndexError> spill_build_from_repo(SpillableIndex& store, git_repository& repository,
                                                               const git::Oid& commit,
                                                               std::optional<std::string_view> prefix,
                                                               const ignore::IndexFileFilter& filter,
                                                               tbb::task_arena& pool);

// The whole build. Errors carry "failed to finalize index" or "failed to
// serialize index" around the store's or the writer's error.
std::expected<SpillBuildResult, IndexError> build_spilling_index(std::unique_ptr<SpillableIndex> store,
                                                                 git_repository& repository,
                                                                 const std::filesystem::path& worktree,
                                                                 const git::Oid& commit,
                                                                 const std::filesystem::path& cache_dir,
                                                                 const ignore::IndexFileFilter& filter,
                                                                 tbb::task_arena& pool);

// Merges the store's segments and remainder and writes them as the index
// described by `input` (its n-gram stream is set here; its documents and
// hasher are the store's own when it names none). The spill directory is
// gone when the call returns. Errors carry "failed to finalize index" or
// "failed to serialize index".
std::expected<DiskIndexPath, IndexError> write_spilled_index(std::unique_ptr<SpillableIndex> store,
                                                             StreamingIndexInput& input);

}  // namespace varno
