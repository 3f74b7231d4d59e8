// What one thread keeps while it lists the files of consecutive commits of
// a chain (see commit_files.hpp for what is listed): its pack reader, the
// trees one comparison read that the next ones read again, and the diff
// drivers' answers. The commits are named by their trees, as a commit's
// files depend on nothing else.
//
// Thread safety: a lister belongs to one thread at a time, with the
// repository handle it is given held exclusively for each call.
#pragma once

#include <git2.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "diff_drivers.hpp"
#include "git_access/commit_files.hpp"
#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "pack_objects.hpp"
#include "tree_changes.hpp"

namespace varno::git::detail {

// What a commit of a chain is compared by: its tree and its first parent's
// (none when it has no parent, or the parent cannot be read).
struct CommitTrees {
  Oid tree;
  std::optional<Oid> parent_tree;
  bool operator==(const CommitTrees&) const = default;
};

class CommitFileLister {
 public:
  explicit CommitFileLister(std::size_t kept_bytes = PackObjects::kKeptBytes) : kept_bytes_(kept_bytes) {}

  // The files of a commit with `trees`. Errors: "Failed to get commit tree",
  // or the text of a failed libgit2 call.
  GitResult<std::vector<CommitFileEntry>> list(git_repository& repo, const CommitTrees& trees);

  // The tree and first parent of the commit `id`, as its stored text names
  // them; none when it cannot be read so.
  struct Links {
    Oid tree;
    std::optional<Oid> first_parent;
  };
  std::optional<Links> links_of(git_repository& repo, const Oid& id);

  // Whether any object came through the pack reader.
  bool read_packs() const { return packs_.has_value() && packs_->pack_count() > 0; }

 private:
  PackObjects& packs(git_repository& repo);

  std::size_t kept_bytes_;
  std::optional<PackObjects> packs_;  // opened on first use
  TreeCache trees_;
  DiffDrivers drivers_;
};

}  // namespace varno::git::detail
