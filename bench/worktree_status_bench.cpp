// The worktree status of a repository (tracked changes from libgit2, the
// untracked files from a walk with git's ignore rules), timed beside
// `git status` over the same tree in the same run.
// Usage: worktree_status_bench REPO [ROUNDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "git_access/git_repository.hpp"
#include "git_access/worktree_status.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s REPO [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path repo = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const std::string git = "git -C '" + repo.string() + "' status --porcelain -uall >/dev/null";
  for (int round = 1; round <= rounds; ++round) {
    auto t0 = now();
    auto opened = varno::git::open_repository(repo, varno::git::RepoFiles::All);
    if (!opened) {
      std::fprintf(stderr, "cannot open %s: %s\n", repo.c_str(), opened.error().message().c_str());
      return 1;
    }
    auto changes = varno::git::collect_changed_files(**opened);
    auto t1 = now();
    if (!changes) {
      std::fprintf(stderr, "status failed: %s\n", changes.error().message().c_str());
      return 1;
    }
    std::size_t untracked = 0;
    for (const auto& c : *changes) untracked += c.tracked ? 0 : 1;
    auto t2 = now();
    if (std::system(git.c_str()) != 0) return 1;
    auto t3 = now();
    std::printf("round %d: ours %.1f ms (%zu changes, %zu untracked), git status %.1f ms\n", round, ms(t1 - t0),
                changes->size(), untracked, ms(t3 - t2));
  }
  return 0;
}
