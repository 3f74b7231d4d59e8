// The regular files that differ between two commits, found by comparing
// tree objects (ids and modes only; file contents are never read).
//
// Renames and copies are not detected: a moved file is one deletion and one
// addition. Changes come breadth-first: every change of the root directory in
// tree order, then those of each differing directory in the order it was met,
// then the next level down. Only regular files (type bits 100000) produce
// records, and only when their path is valid UTF-8.
//
// Thread safety: runs on the calling thread with a handle it owns for the
// call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git {

enum class TreeChangeKind : std::uint8_t {
  Added = 0,     // the path exists in the new commit only
  Modified = 1,  // both sides hold a non-directory, the new one a regular file, ids or modes differ
  Deleted = 2,   // the path exists in the old commit only
};

const char* to_string(TreeChangeKind kind);

struct TreeChange {
  std::string path;              // from the repository root, "/"-separated, UTF-8
  std::optional<Oid> blob_id;    // the new blob; absent for Deleted
  TreeChangeKind kind;
};

// Compares the tree of commit `from` (old side) with that of `to` (new side).
// `from` is looked up first, then the root tree of `to` is resolved before
// that of `from`. Any failure returns the error and no list.
GitResult<std::vector<TreeChange>> diff_trees(git_repository& repository, const Oid& from, const Oid& to);

}  // namespace varno::git
