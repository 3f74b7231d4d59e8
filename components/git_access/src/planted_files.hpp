// What a path that git or libgit2 would open is, and reads of the small
// files the checks themselves must look into (".git" files, "commondir",
// alternates lists, symbolic refs, configuration files), none of which
// waits for a FIFO's writer or reads a device without end.
//
// Thread safety: reentrant.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_access/git_error.hpp"

namespace varno::git::detail {

// "not a regular file: {path}", flagged as such.
GitError not_regular(const std::filesystem::path& path);

enum class Kind { Missing, Regular, Directory, Other };

// What `path` is once links are followed; a dangling link counts as
// missing, as it does for git.
Kind kind_of(const std::filesystem::path& path);

// A file where git wants one: missing or regular (links followed) is fine.
GitResult<void> check_file(const std::filesystem::path& path);

// A file of a worktree that git opens without following links (its ignore,
// attribute and mail-map files): missing, regular, a link (never read) or a
// directory (whose read fails at once) is fine.
GitResult<void> check_worktree_file(const std::filesystem::path& path);

// The text of a regular file of at most `max_bytes`; none when it is
// missing. Larger files fail with "file too large: {path}".
GitResult<std::optional<std::string>> read_small_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes = std::size_t{1} << 20);

// The object directories libgit2 and git read for a repository whose own is
// `objects`: that one first, then the alternates it names, as they follow
// them: relative entries only in the repository's own list, comments and
// blank lines skipped, no deeper than libgit2 goes, each directory once (a
// list naming the same directories again and again stays cheap), missing
// ones left out. An alternates file that is not a regular file fails.
GitResult<std::vector<std::filesystem::path>> object_directories(const std::filesystem::path& objects);

// Without the line ends, blanks and tabs around it.
std::string_view trim(std::string_view s);

}  // namespace varno::git::detail
