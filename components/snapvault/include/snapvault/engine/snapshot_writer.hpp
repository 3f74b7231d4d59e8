// `SnapshotWriter`: turns one codebase's worktree into one snapshot commit.
//
// `write` runs three phases, each in an info span: the plan decides from stat
// data alone which paths changed (comparing the secondary index with the
// worktree, plus the ".git" capture); ingest reuses blob ids a git index of
// the codebase or a submodule vouches for, reads the other files into packs
// of the shared blob store (every file git converts on its way into its index
// is read, see index/git_conversions.hpp), stores the transformed ".git" files
// through their filters, and brings the secondary index up to date; the commit step builds
// the tree, commits, moves the head ref and writes the index file.
//
// Limits (start-up read budget, blob size limit, pack size, processor count)
// are injected through `WriterLimits`; the defaults are the product's.
//
// Thread safety: `write` runs on the codebase's worker thread, which owns the
// index and repository; the plan and ingest start scoped threads of their
// own, all joined before they return, and a start-up `write` loads the git
// indexes for reuse on one more while the plan runs, joined before it
// returns. No exception leaves those threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "snapvault/engine/plan.hpp"
#include "snapvault/engine/snapshot_commit.hpp"
#include "snapvault/engine/snapshot_options.hpp"
#include "snapvault/engine/tree_builder.hpp"
#include "snapvault/ignore/walk.hpp"
#include "snapvault/index/secondary.hpp"
#include "snapvault/storage/shadow_repo.hpp"
#include "snapvault/storage/submodules.hpp"

namespace snapvault {

struct WriterLimits {
  std::uint64_t startup_read_budget = 12ull << 30;
  std::uint64_t max_blob_size = 1ull << 30;
  std::uint64_t max_pack_size = 512ull << 20;
  std::uint64_t max_transform_size = 1ull << 30;
  std::size_t processors = 0;  // 0: the available processors
};

struct WriterContext {
  std::filesystem::path root;  // the codebase's worktree
  SecondaryIndex& index;
  ShadowRepo& repo;
  std::vector<shadow_repo::submodules::SubmoduleSource> submodules;
  std::optional<std::filesystem::path> git_index;  // the codebase's own git index file
  std::filesystem::path shared_objects_dir;         // blob packs go to its "pack"
  ::ignore::Ignore root_matcher;
  SnapshotIgnoreConfig ignore;
  std::string ref_prefix = std::string(kSnapshotRefPrefix);
  WriterLimits limits;
  // The codebase repository's common directory (its configuration and
  // attributes); none: the git index's directory.
  std::optional<std::filesystem::path> git_common_dir;
};

struct SnapshotOutcome {
  Oid commit_id;
  Oid tree_id;
  std::uint64_t blobs_reused = 0;
  std::uint64_t blobs_written = 0;
  std::uint64_t blobs_skipped = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t paths_removed = 0;
  std::uint64_t tree_upserts = 0;
  std::uint64_t tree_removals = 0;
  TreeStrategy tree_strategy = TreeStrategy::Full;
  bool index_written = false;
};

struct IngestResult {
  std::vector<std::string> changed_paths;
  std::uint64_t blobs_reused = 0;
  std::uint64_t blobs_written = 0;
  std::uint64_t blobs_skipped = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t paths_removed = 0;
  bool index_changed = false;
};

class SnapshotWriter {
 public:
  static Result<SnapshotOutcome> write(WriterContext& context, PlanMode mode, bool force_full_tree_rebuild,
                                       const SnapshotOptions& options);

  // Fails only when a comparison thread cannot start.
  static Result<Plan> plan(WriterContext& context, PlanMode mode);
  static Result<IngestResult> ingest(WriterContext& context, Plan plan, PlanMode mode,
                                     std::optional<ErrorLocation>* location = nullptr);

 private:
  // The plan inside its span, with the action counts recorded there.
  static Result<Plan> plan_in_span(WriterContext& context, PlanMode mode);
};

}  // namespace snapvault
