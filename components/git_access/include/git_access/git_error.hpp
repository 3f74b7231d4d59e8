// Error value of the git operations of the search index (tree walk, tree
// diff, worktree status, submodules, repository access).
//
// Errors reported by libgit2 keep the library's code, class and text
// unchanged; errors of our own carry a text and, for file-system failures,
// the errno-based error code.
//
// Thread safety: a plain value.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace varno::git {

struct GitError {
  int code = -1;       // libgit2 error code (GIT_ENOTFOUND, ...); -1 when generic
  int klass = 0;       // libgit2 error class; 0 when the error is not the library's
  std::error_code io;  // set for file-system errors
  std::string text;
  // A file git would read is not a regular file (a FIFO, socket or device a
  // workspace planted); `text` is then "not a regular file: {path}".
  bool not_regular_file = false;

  const std::string& message() const { return text; }
  bool is_not_found() const;
};

// The error libgit2 recorded for the calling thread after it returned `code`.
GitError last_git_error(int code);

GitError make_error(std::string text);
GitError make_io_error(std::error_code io, std::string text);

template <typename T>
using GitResult = std::expected<T, GitError>;

}  // namespace varno::git
