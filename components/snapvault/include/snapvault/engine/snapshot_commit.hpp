// The snapshot commit: the last step of writing one snapshot.
//
// `commit_snapshot` reads the head ref, builds the tree (tree_builder.hpp),
// writes the ignore-configuration blob when the message is rendered from
// metadata, creates the commit (author and committer "name <email> secs
// ±hhmm" at the current wall-clock time and local offset), flushes the
// repository's overlay as one pack and moves the head ref by compare-and-swap;
// then it drops the index's removed entries and writes the index file when
// asked (index/index_file.hpp). Each phase runs in its own info span
// ("snapshot_writer.commit.build_tree", ".create_commit", ".finalize_index")
// that records the error fields of a failure.
//
// Thread safety: runs on the codebase's worker thread, which owns the
// repository and the index.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "snapvault/engine/error_fields.hpp"
#include "snapvault/engine/snapshot_options.hpp"
#include "snapvault/engine/tree_builder.hpp"
#include "snapvault/ignore/walk.hpp"
#include "snapvault/index/secondary.hpp"
#include "snapvault/storage/shadow_repo.hpp"

namespace snapvault {

inline constexpr std::string_view kSnapshotRefPrefix = "refs/dorvil/snapshots/";

// The generated ignore-configuration file stored beside each metadata commit.
std::string ignore_config_text(const SnapshotIgnoreConfig& config);

// "name <email> secs ±hhmm"; `offset_seconds` east of UTC.
std::string format_signature(std::string_view name, std::string_view email, std::int64_t seconds,
                             std::int32_t offset_seconds);
// The local offset from UTC at `when`, in seconds (0 when unknown).
std::int32_t local_utc_offset(std::time_t when);

// The commit object's bytes; an error when the name or e-mail cannot be
// encoded (holds "<", ">" or a newline).
Result<std::string> encode_commit(const Oid& tree, const std::optional<Oid>& parent, std::string_view signature,
                                  std::string_view message, std::string_view name, std::string_view email);

struct CommitInput {
  ShadowRepo& repo;
  SecondaryIndex& index;
  const SnapshotIgnoreConfig& ignore;
  std::string ref_prefix = std::string(kSnapshotRefPrefix);
  const SnapshotOptions& options;
  std::vector<std::string> dirty_paths;
  bool force_full_tree_rebuild = false;
  bool write_index = true;
  // Set to the position of the failing step on failure.
  std::optional<ErrorLocation>* location = nullptr;
  // The writer's "snapshot_writer.commit" span, which receives the tree
  // figures on success.
  base::log::Span* writer_span = nullptr;
};

struct CommitOutcome {
  Oid commit_id;
  Oid tree_id;
  std::uint64_t tree_upserts = 0;
  std::uint64_t tree_removals = 0;
  TreeStrategy tree_strategy = TreeStrategy::Full;
  bool index_written = false;
};

Result<CommitOutcome> commit_snapshot(CommitInput input);

}  // namespace snapvault
