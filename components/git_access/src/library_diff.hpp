// What the queries that compare trees through libgit2's own diff share: the
// diff itself, the check of the attribute files it reads, the index set
// aside meanwhile, and the paths the editor is shown.
//
// Thread safety: each call runs on the calling thread with the repository
// handle held exclusively.
#pragma once

#include <git2.h>
#include <git2/sys/repository.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "git_access/git_error.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git::detail {

using Diff = std::unique_ptr<git_diff, GitDeleter<git_diff_free>>;

// `text` when it is valid UTF-8, else "".
inline std::string valid_or_empty(std::string_view text) {
  return base::is_valid_utf8(text) ? std::string(text) : std::string();
}
inline std::string valid_or_empty(const char* text) { return text == nullptr ? std::string() : valid_or_empty(std::string_view(text)); }

// `git_diff_tree_to_tree`; its failure as libgit2's error text.
GitResult<Diff> library_diff(git_repository& repo, git_tree* base, git_tree* tree, const git_diff_options* options);

// libgit2 reads the attributes of every changed path to tell text from
// binary, the worktree's ".gitattributes" files among them: fails with
// "not a regular file: {path}" when one of those is not.
GitResult<void> check_attributes_of(git_repository& repo, git_diff& diff);

// Comparing two trees needs no index, yet libgit2 reads the repository's
// index for the attributes that choose a file's diff driver, so a damaged
// index failed the whole query. While it lives, an empty index in memory
// stands in: attributes come from the working tree's files alone, as in
// git's own log. The next user of the handle loads the real index again.
class IndexSetAside {
 public:
  explicit IndexSetAside(git_repository& repo) : repo_(repo) {
    git_index* empty = nullptr;
    if (git_index_new(&empty) < 0) return;
    git_repository_set_index(&repo_, empty);
    git_index_free(empty);  // the repository holds its own reference
  }
  ~IndexSetAside() { git_repository_set_index(&repo_, nullptr); }
  IndexSetAside(const IndexSetAside&) = delete;
  IndexSetAside& operator=(const IndexSetAside&) = delete;

 private:
  git_repository& repo_;
};

}  // namespace varno::git::detail
