#include "git_access/git_repository.hpp"

#include <mutex>
#include <thread>

#include "checked_object_database.hpp"
#include "git_access/repository_files.hpp"
#include "git_allocator.hpp"

namespace varno::git {

namespace {

// libgit2's start-up leaves per-thread state in OpenSSL (its ssh library
// initialises it) on the thread that runs it, which OpenSSL frees when that
// thread ends, unless its exit clean-up has run already. A pool thread may
// end only as the process exits, after that clean-up, and the state is then
// lost. Started on a thread of its own that ends at once, the state goes
// with that thread.
void start_git_library() noexcept {
  try {
    std::thread([] { git_libgit2_init(); }).join();
  } catch (...) {
    git_libgit2_init();  // no thread to spare: here, then
  }
}

}  // namespace

void ensure_git_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::install_git_allocator();
    start_git_library();
    // Extensions that change nothing about how we read objects, trees and the
    // index. A repository that uses any other extension still refuses to open.
    const char* extensions[] = {"noop", "worktreeconfig", "partialclone", "preciousobjects"};
    git_libgit2_opts(GIT_OPT_SET_EXTENSIONS, extensions, std::size(extensions));
  });
}

namespace {

GitResult<Repository> open_with(const std::filesystem::path& path, unsigned int flags, RepoFiles needs) {
  // libgit2 reads the ".git" file, "commondir" and the configuration as it
  // opens, with no check that they are regular files.
  auto dirs = find_git_dirs(path, (flags & GIT_REPOSITORY_OPEN_NO_SEARCH) == 0);
  if (!dirs) return std::unexpected(std::move(dirs.error()));
  if (auto checked = check_repository_files(*dirs, needs | RepoFiles::Open); !checked)
    return std::unexpected(std::move(checked.error()));
  ensure_git_library();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_ext(&raw, path.c_str(), flags, nullptr); rc < 0)
    return std::unexpected(last_git_error(rc));
  Repository repository(raw);
  if (auto installed = detail::install_checked_object_database(*repository, repository_dirs(*repository)); !installed)
    return std::unexpected(std::move(installed.error()));
  return repository;
}

}  // namespace

GitResult<Repository> open_repository(const std::filesystem::path& path, RepoFiles needs) {
  return open_with(path, GIT_REPOSITORY_OPEN_NO_SEARCH, needs);
}

GitResult<Repository> open_repository_searching_up(const std::filesystem::path& path, RepoFiles needs) {
  return open_with(path, 0, needs);
}

GitDirs repository_dirs(git_repository& repository) {
  auto without_trailing_slash = [](const char* p) {
    std::string s = p == nullptr ? "" : p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return std::filesystem::path(s);
  };
  const char* workdir = git_repository_workdir(&repository);
  return GitDirs{without_trailing_slash(git_repository_path(&repository)),
                 without_trailing_slash(git_repository_commondir(&repository)),
                 workdir == nullptr ? std::filesystem::path() : without_trailing_slash(workdir)};
}

GitResult<void> check_repository_files(git_repository& repository, RepoFiles what) {
  return check_repository_files(repository_dirs(repository), what);
}

std::filesystem::path reopen_path(git_repository& shared) {
  // The worktree, when there is one, so that a linked worktree keeps its own
  // HEAD and index; else the git directory of a bare repository.
  const char* where = git_repository_workdir(&shared);
  if (where == nullptr) where = git_repository_path(&shared);
  return where;
}

GitResult<Repository> reopen_repository(git_repository& shared) { return open_repository(reopen_path(shared)); }

}  // namespace varno::git
