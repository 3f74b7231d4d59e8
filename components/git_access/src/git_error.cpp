#include "git_access/git_error.hpp"

#include <git2/errors.h>

namespace varno::git {

bool GitError::is_not_found() const {
  return code == GIT_ENOTFOUND || io == std::errc::no_such_file_or_directory;
}

GitError last_git_error(int code) {
  GitError error;
  error.code = code;
  if (const git_error* e = git_error_last(); e != nullptr && e->message != nullptr) {
    error.klass = e->klass;
    error.text = e->message;
  } else {
    error.text = "libgit2 error " + std::to_string(code);
  }
  return error;
}

GitError make_error(std::string text) {
  GitError error;
  error.text = std::move(text);
  return error;
}

GitError make_io_error(std::error_code io, std::string text) {
  GitError error;
  error.io = io;
  error.text = std::move(text);
  return error;
}

}  // namespace varno::git
