#include "git_access/git_dirs.hpp"

#include "git_access/git_repository.hpp"

namespace varno::git {

GitResult<GitDirs> discover_git_dirs(const std::filesystem::path& worktree) {
  auto repo = open_repository(worktree);
  if (!repo) return std::unexpected(std::move(repo.error()));
  return repository_dirs(**repo);
}

}  // namespace varno::git
