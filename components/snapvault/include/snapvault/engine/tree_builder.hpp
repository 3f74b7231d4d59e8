// Snapshot tree building: turns the secondary index into one tree of the
// shadow repository.
//
// `build_tree` keeps the parent's tree when nothing is dirty ("reused"),
// edits the parent's tree along the dirty paths ("incremental"), or builds
// the whole tree from the index ("full": no parent, an unreadable parent
// tree, or a forced rebuild). Removed index entries become removals; entries
// whose mode is none of 040000, 100644, 100755, 120000, 160000 are left out.
//
// The editor is our own: it accepts a file standing where a directory is
// needed (replaced by the directory), any change of an entry's kind, and
// removals of missing entries. Only trees along edited paths are loaded and
// written; a directory left empty disappears from its parent; the root is
// always written. Trees go to the repository's overlay (`write_object`).
//
// Thread safety: runs on the codebase's worker thread with its repository.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snapvault/error.hpp"
#include "snapvault/index/secondary.hpp"
#include "snapvault/storage/shadow_repo.hpp"

namespace snapvault {

enum class TreeStrategy : std::uint8_t { Reused, Incremental, Full };

std::string_view tree_strategy_label(TreeStrategy strategy);

struct TreeUpsert {
  std::string path;
  Oid id;
  std::uint16_t mode = 0;
};

struct TreeEdits {
  std::vector<TreeUpsert> upserts;
  std::vector<std::string> removals;
};

struct TreeBuild {
  Oid tree_id;
  TreeStrategy strategy = TreeStrategy::Full;
  std::uint64_t tree_upserts = 0;
  std::uint64_t tree_removals = 0;
};

// The tree mode of an index entry's mode, when it may enter a tree.
std::optional<std::uint16_t> tree_entry_mode(std::uint32_t index_mode);

TreeEdits tree_edits_from_dirty_paths(const SecondaryIndex& index, std::vector<std::string> dirty_paths);
TreeEdits full_tree_edits(const SecondaryIndex& index);

Result<TreeBuild> build_tree(ShadowRepo& repo, const SecondaryIndex& index, const std::optional<Oid>& parent,
                             std::vector<std::string> dirty_paths, bool force_full_tree_rebuild);

}  // namespace snapvault
