// Submodules of a reviewed repository.
//
//   - `list_submodule_paths`: the names of `.gitmodules` keys of the form
//     submodule.NAME.path (through `git config --file .gitmodules`). A name
//     is used as the submodule's directory under the repository root, so a
//     name that is empty, absolute, or holds a "." or ".." component (git
//     refuses those too) is left out: no work ever runs outside the
//     repository. git's exit 1 (no ".gitmodules", or no path in it) and an
//     output that is not UTF-8 give the empty set; any other failure of git
//     is the error.
//   - `parse_submodule_changes`: the submodules of a diff text (made with
//     `--submodule=diff`) whose recorded commit changed (mapped to the commit
//     before the change) or whose working tree holds modified content
//     (mapped to nothing).
//   - `find_changed_files_in_submodule`: the changed files of one submodule's
//     working tree against its own HEAD (and its untracked files when the
//     request asks), every path under "<name>/".
//
// Thread safety: the status pattern is compiled once and shared read-only;
// calls are independent.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/runtime.hpp"
#include "tolmek_util/context.hpp"
#include "tolmek_util/diff.hpp"

namespace tolmek_util::diff {

using SubmodulePaths = std::unordered_set<std::string>;
using SubmoduleChanges = std::unordered_map<std::string, std::optional<std::string>>;

inline constexpr std::string_view kSubmoduleStatusPattern =
    "(?m)^Submodule (.*?) contains modified content$|Submodule (.*?) ([a-f0-9]+)..[a-f0-9]+";

Result<SubmodulePaths> list_submodule_paths(std::filesystem::path repo);

// The `names` (paths below `repo`) whose submodule is checked out (has its
// ".git"), in their order: one that was removed, or never checked out, has
// nothing of its own to compare. The look-ups run on the blocking pool: a workspace path can sit on
// a stalled mount, and its stat must not hold an asynchronous worker.
Result<std::vector<std::string>> checked_out_submodules(std::filesystem::path repo, std::vector<std::string> names);

// The names of `git config --name-only --get-regexp path` output.
SubmodulePaths submodule_names_from_config(std::string_view output);

SubmoduleChanges parse_submodule_changes(std::string_view diff_text, const SubmodulePaths& paths);

Result<std::vector<ChangedFile>> find_changed_files_in_submodule(std::string name,
                                                                 std::shared_ptr<const ChangedFilesRequest> request);

}  // namespace tolmek_util::diff
