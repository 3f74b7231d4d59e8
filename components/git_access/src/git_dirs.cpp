#include "git_access/git_dirs.hpp"

#include "git_access/git_repository.hpp"

namespace varno::git {
namespace {

std::filesystem::path without_trailing_slash(const char* p) {
  std::string s = p == nullptr ? "" : p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

GitResult<GitDirs> discover_git_dirs(const std::filesystem::path& worktree) {
  auto repo = open_repository(worktree);
  if (!repo) return std::unexpected(std::move(repo.error()));
  return GitDirs{without_trailing_slash(git_repository_path(repo->get())),
                 without_trailing_slash(git_repository_commondir(repo->get()))};
}

}  // namespace varno::git
