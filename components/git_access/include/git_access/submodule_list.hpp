// The submodules declared in a repository's .gitmodules, each with the
// commit that HEAD's tree records at its path, filtered through an optional
// path matcher. A submodule that cannot be resolved is left out rather than
// failing the call.
//
// Thread safety: runs on the calling thread with a handle it owns; the
// filter's `match` may be called from it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git {

struct SubmoduleCommit {
  std::string path;  // the .gitmodules `path` value, unchanged (bytes)
  Oid commit_id;     // the gitlink recorded at that path in HEAD's tree
};

// Verdict of a gitignore-style matcher for one path.
enum class PathVerdict { None, Ignore, Whitelist };

// A gitignore-style matcher as the submodule list uses it: its root, whether
// it holds any pattern, and the verdict for one path relative to the root
// (the path alone, parents not consulted). The index manager adapts its
// negated exclusion matcher `m` (an ignore::GitignoreMatcher) to this as
//   {m.root().string(), !m.is_empty(), [&m](std::string_view p, bool dir) {
//      auto r = ignore::gitignore_match_path(m, p, dir);
//      return r.is_whitelist() ? PathVerdict::Whitelist
//                              : r.is_ignore() ? PathVerdict::Ignore : PathVerdict::None; }}
struct SubmodulePathFilter {
  std::string root;
  bool has_patterns = false;
  std::function<PathVerdict(std::string_view path, bool is_dir)> match;
};

// Submodules in .gitmodules order. A submodule whose path is absolute, holds
// a "." or ".." component, is refused by the filter (a whitelist verdict), or
// has no gitlink entry in HEAD's tree is left out. Errors: a truncated git
// index file, an unreadable .gitmodules.
GitResult<std::vector<SubmoduleCommit>> list_submodules(git_repository& repository,
                                                        const SubmodulePathFilter* filter = nullptr);

}  // namespace varno::git
