// Direct references of a repository: reading one, checking a name, and
// moving one under a condition on its current value, with a reflog message
// (the reflog is appended as libgit2 does for that reference; none is forced
// into existence).
//
// Thread safety: the repository handle belongs to the calling thread.
#pragma once

#include <git2.h>

#include <optional>
#include <string>

#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"

namespace varno::git {

// The id the reference resolves to; none when it does not exist.
GitResult<std::optional<Oid>> read_reference_id(git_repository& repo, const std::string& name);

// libgit2's rule for reference names.
bool reference_name_is_valid(const std::string& name);

enum class RefCondition {
  MustNotExist,  // create only
  MustEqual,     // `expected` is the current value
  Any,           // overwrite whatever is there
};

// GIT_EEXISTS, GIT_EMODIFIED or GIT_ENOTFOUND when the condition was not met.
GitResult<void> write_reference(git_repository& repo, const std::string& name, const Oid& id, RefCondition condition,
                                const std::optional<Oid>& expected, const std::string& log_message);

// Whether a failed `write_reference` means its condition was not met.
bool is_condition_failure(const GitError& error);

}  // namespace varno::git
