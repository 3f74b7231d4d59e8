// Context gathering: the entry of the review context.
//
// `gather` resolves a `DiffScope` into a base and an optional head revision,
// builds one shared request and fans the work out as tasks on the shared
// runtime: the diff text and the per-file processing of the repository side
// by side, then one task per changed submodule, next to the untracked
// listing. Results are combined only here, by the awaiting operation: the
// repository's diff text and files first, then the submodules in the order
// they finish, then the untracked files. `gather_changed_files` does the
// same for the changed-file listing (repository, untracked files and every
// submodule as tasks of one set, combined in completion order).
//
// Before any git command, the repository's files that git will read are
// checked: a FIFO, socket or device planted among them fails the call with
// "not a regular file: {path}" rather than hold git for ever. The index
// counts only where the working tree is compared.
//
// A task that panics or is cancelled fails `gather`; a failed submodule is
// left out. In the commit scopes only the repository itself is looked at.
//
// Thread safety: requests are immutable and shared by reference count; no
// lock is taken.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tolmek_util/context.hpp"
#include "tolmek_util/diff.hpp"

namespace tolmek_util::diff {

Result<GatherResult> gather(std::filesystem::path repo, DiffScope scope, GatherIncludes includes);

Result<std::vector<ChangedFile>> gather_changed_files(std::filesystem::path repo, DiffScope scope, bool submodules,
                                                      bool untracked,
                                                      std::optional<std::unordered_set<std::string>> filter_paths);

// The diff text, files and rules of one repository.
Result<GatherResult> collect_repo_context(std::shared_ptr<const GatherRequest> request);

// `collect_repo_context` followed by the changed working-tree submodules.
Result<GatherResult> process_files_in_submodules(std::shared_ptr<const GatherRequest> request);

}  // namespace tolmek_util::diff
