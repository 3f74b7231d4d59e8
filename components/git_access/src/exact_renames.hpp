// Pairing of identical files, as libgit2's `git_diff_find_similar` does it
// with `GIT_DIFF_FIND_EXACT_MATCH_ONLY` and no pairing kind asked for: the
// repository's "diff.renames" chooses renames (the default), renames and
// copies ("copies", "copy") or nothing (false). Only regular files pair
// (never links or submodules). Each added file, in delta order, takes the
// first deleted file of the same id that no earlier one took and becomes a
// rename (the deletion goes); with copies, an added file that finds none
// becomes a copy of the first deleted or modified file of its id. The
// first `limit` + 1 candidates alone are looked at. After any pairing the
// deltas are sorted by path (the new one of an addition, rename or copy,
// else the old one), then by kind.
//
// Thread safety: runs on the calling thread with the repository handle held
// exclusively.
#pragma once

#include <cstddef>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_repository.hpp"
#include "tree_changes.hpp"

namespace varno::git::detail {

// The configuration is read only when some added file could pair; the
// error is libgit2's text when it cannot be had.
GitResult<void> pair_identical_files(git_repository& repo, std::vector<FileDelta>& deltas, std::size_t limit);

}  // namespace varno::git::detail
