// What the commit-history upload asks of a repository beyond plain object
// reads: its directories, the configuration and layout it refuses, object
// headers, and the refs whose history is uploaded.
//
// Thread safety: the repository handle belongs to the calling thread.
#pragma once

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git {

std::filesystem::path git_dir_of(git_repository& repo);
// The common directory of a linked worktree; the git directory otherwise.
std::filesystem::path common_dir_of(git_repository& repo);
// "<common dir>/objects" unless the configuration moved it.
std::filesystem::path objects_dir_of(git_repository& repo);

// Whether any section of the configuration sets the key (a lowercase
// "section.name"), with any value, an empty one included.
GitResult<bool> config_sets_key(git_repository& repo, const std::string& key);

// The shallow file exists, is a regular file and is not empty.
bool is_shallow(git_repository& repo);

struct ObjectHeader {
  git_object_t type = GIT_OBJECT_BLOB;
  std::uint64_t size = 0;
};
// "commit", "tree", "blob", "tag"; "unknown" for any other value.
const char* object_type_name(git_object_t type);
// Kind and size without inflating the object; none when it is absent.
GitResult<std::optional<ObjectHeader>> read_object_header(git_odb& odb, const Oid& id);

struct NamedCommit {
  std::string name;  // full reference name, or "HEAD" when detached
  Oid commit;
};

// Why the refs could not be read: which ref, and whether it was read or
// peeled to a commit that failed.
struct RefFailure {
  std::string name;
  bool peel = false;
  GitError error;
};

// HEAD (none when unborn), "refs/remotes/origin/HEAD" under its target's
// name, and the upstream of HEAD's branch, in that order; the remote ones
// only when they exist and resolve. Entries sharing a commit are kept once,
// the first winning. A planted file among the loose refs of the remote ones
// fails it (see repository_files.hpp): the repository needs no other refs
// checked.
std::expected<std::vector<NamedCommit>, RefFailure> read_history_refs(git_repository& repo);

}  // namespace varno::git
