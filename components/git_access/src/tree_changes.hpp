// The entries at which a commit's tree differs from its first parent's, as
// libgit2's tree-to-tree diff lists them before it pairs renames (the commit
// chain's file list is built from them): every path whose id or mode
// differs, in git's order of whole paths; a path whose kind of entry changes
// (file, link, submodule) is a deletion followed by an addition; two
// submodule entries never differ; a directory on one side only stands for
// every entry below it. Subtrees with equal ids are never read.
//
// Trees are read through a cache that one walk down a chain keeps between
// two commits: the parent's trees read for one commit are the new side of
// the next commit's comparison.
//
// Thread safety: a TreeCache belongs to one walk; each call runs on the
// calling thread with the repository handle held exclusively.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"
#include "git_access/object_database.hpp"
#include "git_objects.hpp"

namespace varno::git::detail {

// libgit2's numbering of delta kinds: the rename pass sorts by it.
enum class DeltaStatus : std::uint8_t { Added = 1, Deleted = 2, Modified = 3, Renamed = 4, Copied = 5 };

struct DeltaSide {
  std::string path;
  std::uint32_t mode = 0;  // 0: absent on this side
  Oid id;
};

// One side absent (Added, Deleted) holds the other side's path, as libgit2's
// deltas do.
struct FileDelta {
  DeltaStatus status = DeltaStatus::Modified;
  DeltaSide old_file;
  DeltaSide new_file;
};

// A tree's entries in stored order, which git writes in tree order (as
// libgit2's diff does, a tree stored out of order is walked as stored); the
// names point into `object`, read as stored (unchecked against its id, as
// git's own log reads it).
struct StoredTree {
  UncheckedObject object;
  std::vector<RawTreeEntry> entries;
};

class TreeCache {
 public:
  // The tree `id`, from the trees of this commit's or the previous commit's
  // comparison when one of them read it.
  GitResult<std::shared_ptr<const StoredTree>> read(git_odb& odb, const Oid& id);
  // A new commit's comparison begins: trees the previous one did not read go.
  void next_commit();

 private:
  using Map = std::unordered_map<Oid, std::shared_ptr<const StoredTree>, GitOidHash>;
  Map current_;
  Map previous_;
};

// The deltas between `old_root` (none: everything is added) and `new_root`.
GitResult<std::vector<FileDelta>> tree_changes(TreeCache& cache, git_odb& odb,
                                               const std::shared_ptr<const StoredTree>& old_root,
                                               const std::shared_ptr<const StoredTree>& new_root);

}  // namespace varno::git::detail
