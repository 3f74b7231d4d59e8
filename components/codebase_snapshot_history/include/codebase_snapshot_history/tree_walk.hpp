// The trees and blobs one commit introduces, in one resumable order.
//
// `walk_tree_diff` compares a commit's tree with its base tree (the first
// parent's, when there is one) and hands every added or changed object to
// the pack sink in pre-order: a tree object before its entries, entries in
// git tree order (a directory's name compared as if followed by "/"),
// subtrees at their place. Deletions, gitlinks, unchanged subtrees and
// ignored paths are left out. `last_path` always names the furthest object
// in the pack, so a later cycle given it as the resume path writes nothing
// twice and misses nothing. The walk pauses before the first object that
// would take the pack past its budget.
//
// Thread safety: one context belongs to one commit on one thread.
#pragma once

#include <git2.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codebase_snapshot_history/cycle.hpp"
#include "codebase_snapshot_history/errors.hpp"
#include "codebase_snapshot_history/ignore_layers.hpp"
#include "codebase_snapshot_history/pack_sink.hpp"
#include "git_access/git_oid.hpp"

namespace codebase_snapshot_history {

using GitOid = varno::git::Oid;

struct WalkContext {
  git_odb& odb;
  HistoryPackSink& sink;
  std::vector<SkippedObject>& skipped;
  std::uint64_t& files_ignored;
  std::uint64_t& dirs_ignored;
  std::optional<std::string>& last_path;  // none until the first object is in the pack
  std::optional<std::string> resume_path;
  bool passed = !resume_path.has_value();
  std::vector<IgnoreLayer> layers;
  std::size_t depth = 0;  // directories entered below the root tree
};

// Deeper nesting is refused as a tree that cannot be decoded: the walk
// recurses once per level and a hostile history must not exhaust the stack.
inline constexpr std::size_t kMaxTreeDepth = 256;

enum class WalkOutcome : std::uint8_t { Complete, Paused };

// 0: the base equals the tree; 1: no base, the tree is new; 2: the base differs.
enum class WalkMode : std::uint8_t { Same = 0, Added = 1, Changed = 2 };

// `path` is the tree's directory without a trailing slash ("" at the root);
// it is extended for entries and restored before returning.
std::expected<WalkOutcome, CycleError> walk_tree_diff(WalkContext& context, const std::optional<GitOid>& base,
                                                      const GitOid& tree, std::string& path, WalkMode mode);

// Whether a directory sorts wholly before the resume path, so that nothing
// in it can still be missing from the pack.
bool directory_wholly_before(std::string_view dir_path, std::string_view resume_path);

}  // namespace codebase_snapshot_history
