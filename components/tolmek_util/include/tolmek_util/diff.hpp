// Revision resolution: the ids a change listing compares.
//
//   - `merge_base_with_default_branch`: the merge base of a head with an
//     explicit base or, without one, with the repository's default branch
//     (origin/HEAD, then origin/main, origin/master, main, master); absent
//     when no base was given and no default branch exists.
//   - `resolve_single_commit_range`: (parent, commit) of one commit; through a
//     shallow graft when the parent is only listed in the commit, and
//     (empty tree, commit) for a root commit.
// In a shallow clone, a merge base that git cannot find (exit 1) is searched
// again in a temporary bare repository that borrows the shallow object store
// through `objects/info/alternates`; the directory is removed on every way out.
//
// Every git command runs through `git_output`, one after another. Ids from
// git are decoded lossily and trimmed of Unicode white space.
//
// Thread safety: no shared state; calls may overlap.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/runtime.hpp"
#include "tolmek_util/error.hpp"

namespace tolmek_util::diff {

template <typename T>
using Result = base::rt::Task<std::expected<T, Error>>;

// The display message holds "(exit 1):" / "(exit 1)".
bool error_is_exit_1(const Error& error);
bool error_mentions_exit_1(const Error& error);

// The commit `revision` names (`<revision>^{commit}`), absent when git exits 1.
Result<std::optional<std::string>> rev_parse_verify_quiet(std::filesystem::path repo, std::string revision);

// The refs the search for the default branch reads, in its order: the
// remote's HEAD (a full ref name), then the candidate branches it verifies.
inline constexpr std::array<const char*, 5> kDefaultBranchRefs = {"refs/remotes/origin/HEAD", "origin/main",
                                                                  "origin/master", "main", "master"};

Result<std::string> find_default_branch(std::filesystem::path repo);

Result<std::optional<std::string>> merge_base_with_default_branch(std::filesystem::path repo,
                                                                  std::optional<std::string> base, std::string head);

Result<std::string> git_merge_base(std::filesystem::path repo, std::string base, std::string head);

// The object directory of a shallow repository (bare, then working tree).
std::optional<std::filesystem::path> shallow_object_store(const std::filesystem::path& repo);

Result<std::string> shallow_merge_base(std::filesystem::path object_dir, std::string base, std::string head);

// (base id, head id).
Result<std::pair<std::string, std::string>> resolve_single_commit_range(std::filesystem::path repo,
                                                                         std::string commit_sha);

}  // namespace tolmek_util::diff
