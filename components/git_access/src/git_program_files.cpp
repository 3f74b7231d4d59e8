#include "git_access/git_program_files.hpp"

namespace varno::git {

namespace {

GitResult<void> check_now(const std::filesystem::path& dir, RepoFiles what) {
  auto dirs = find_git_dirs(dir, true);
  if (!dirs) {
    if (dirs.error().is_not_found()) return {};
    return std::unexpected(std::move(dirs.error()));
  }
  return check_repository_files(*dirs, what);
}

}  // namespace

base::rt::Task<GitResult<void>> check_before_git(std::filesystem::path dir, RepoFiles what) {
  base::rt::Runtime* runtime = base::rt::Runtime::current();
  if (runtime == nullptr) co_return std::unexpected(make_error("no runtime is current"));
  auto handle = runtime->spawn_blocking([dir = std::move(dir), what] { return check_now(dir, what); });
  auto join = handle.join();
  auto joined = co_await std::move(join);
  if (!joined) co_return std::unexpected(make_error(joined.error().message()));
  co_return std::move(*joined);
}

}  // namespace varno::git
