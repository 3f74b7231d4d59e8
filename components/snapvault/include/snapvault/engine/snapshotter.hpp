// `Snapshotter`: one codebase's snapshot engine, owned by its worker thread.
//
// `create` takes the codebase's "snapshotter.lock" (held for the
// snapshotter's life: one snapshotter per codebase of a store, across
// processes, see codebase_lock.hpp; a busy lock fails with
// `RuntimeError::CodebaseInUse`), lays out
// the codebase's part of the store (see store_layout.hpp),
// opens the shadow repository with its external object sources (the
// codebase's own git objects, initialized submodules, the shared blob store),
// the secondary index (adopting the shared baseline when it is empty) and the
// ignore rules. `startup` migrates legacy loose blobs of the shared store,
// runs the cold-start election ("init.lock": one leader snapshots and
// publishes the baseline, the others wait and adopt it), takes the start-up
// snapshot and publishes or refreshes the baseline. `snapshot` takes the
// `ChangeBuffer` and writes one snapshot, incremental unless something forces
// a full scan; a failed write puts every taken path back and forces the next
// request to scan fully and rebuild the whole tree.
//
// Thread safety: none. Only the worker thread (and the coordinator loop on
// it) touches a `Snapshotter`; lanes get copies. The ignore-rules handle may
// be shared with lane threads: replacing it never changes the old matcher.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "snapvault/engine/change_buffer.hpp"
#include "snapvault/engine/snapshot_options.hpp"
#include "snapvault/engine/snapshot_writer.hpp"
#include "snapvault/engine/snapshotter_config.hpp"
#include "snapvault/error.hpp"
#include "snapvault/file_lock.hpp"
#include "snapvault/index/secondary.hpp"
#include "snapvault/storage/baseline.hpp"
#include "snapvault/storage/shadow_repo.hpp"
#include "snapvault/storage/submodules.hpp"

namespace snapvault {

class Snapshotter {
 public:
  // Checks the configuration and builds the engine for the codebase
  // registered at `registered_path`; `started` is when the worker began.
  static Result<std::unique_ptr<Snapshotter>> create(const std::filesystem::path& registered_path,
                                                     SnapshotterConfig config,
                                                     std::chrono::steady_clock::time_point started);
  // Writes the shadow repository's in-memory objects; a failure is logged.
  ~Snapshotter();
  Snapshotter(const Snapshotter&) = delete;
  Snapshotter& operator=(const Snapshotter&) = delete;

  Result<void> startup(const SnapshotOptions& options);
  Result<SnapshotOutcome> snapshot(const SnapshotOptions& options);
  // Forces a whole-worktree scan, then snapshots.
  Result<SnapshotOutcome> full_scan_snapshot(const SnapshotOptions& options);
  // Makes an adopted baseline our secondary index; false leaves it as it was.
  bool install_adopted_baseline(const AdoptedBaseline& baseline);

  const std::filesystem::path& root() const { return root_; }
  const SnapshotterConfig& config() const { return config_; }
  const std::filesystem::path& codebase_dir() const { return codebase_dir_; }
  const SharedRoot& shared_root() const { return shared_root_; }
  const std::filesystem::path& shared_objects_dir() const { return shared_objects_dir_; }
  ShadowRepo& repo() { return *repo_; }
  SecondaryIndex& index() { return *index_; }
  ChangeBuffer& change_buffer() { return change_buffer_; }
  const ::ignore::Ignore& ignore_rules() const { return ignore_rules_; }
  void set_ignore_rules(::ignore::Ignore rules) { ignore_rules_ = std::move(rules); }
  const std::vector<shadow_repo::submodules::SubmoduleSource>& submodules() const { return submodules_; }
  bool force_full_scan() const { return force_full_scan_; }
  // The next request scans the whole worktree.
  void request_full_scan() { force_full_scan_ = true; }
  bool force_full_tree_rebuild() const { return force_full_tree_rebuild_; }

 private:
  Snapshotter(SnapshotterConfig config, ::ignore::Ignore rules);

  WriterContext writer_context();
  void refresh_submodules();
  void migrate_legacy_loose_objects();
  PublishedIndex published_index() const;
  std::string ignore_hash() const;

  // First, so that they are released last: after the drop's flush, the
  // store's after the codebase's.
  std::optional<FileLock> store_lock_;
  std::optional<FileLock> lock_;
  SnapshotterConfig config_;
  std::filesystem::path root_;
  std::optional<std::filesystem::path> source_index_path_;
  std::optional<std::filesystem::path> source_common_dir_;
  std::vector<shadow_repo::submodules::SubmoduleSource> submodules_;
  std::filesystem::path codebase_dir_;
  std::optional<ShadowRepo> repo_;
  std::optional<SecondaryIndex> index_;
  SharedRoot shared_root_;
  std::filesystem::path shared_objects_dir_;
  ::ignore::Ignore ignore_rules_;
  ChangeBuffer change_buffer_;
  bool force_full_scan_ = false;
  bool force_full_tree_rebuild_ = false;
};

}  // namespace snapvault
