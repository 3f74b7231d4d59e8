#include "repository_check.hpp"

#include "git_access/git_program_files.hpp"

namespace tolmek_util::diff {

Result<void> check_repository(std::filesystem::path repo, bool with_worktree) {
  using varno::git::RepoFiles;
  const RepoFiles files = with_worktree ? RepoFiles::All : RepoFiles::Open | RepoFiles::Refs | RepoFiles::Objects;
  auto check = varno::git::check_before_git(std::move(repo), files);
  auto checked = co_await std::move(check);
  if (!checked) co_return std::unexpected(Error(checked.error().message()));
  co_return std::expected<void, Error>{};
}

}  // namespace tolmek_util::diff
