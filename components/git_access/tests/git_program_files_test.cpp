#include "git_access/git_program_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support/git_fixture.hpp"
#include "test_support/scratch.hpp"

namespace varno::git {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;

// The check as a caller on the runtime sees it: "" when git may start,
// otherwise the error text.
std::string check(base::rt::Runtime& rt, const fs::path& dir, RepoFiles what) {
  auto outcome = rt.spawn([dir, what] { GitReads reads;
    reads.files = what;
    return check_before_git(dir, std::move(reads)); }).wait();
  if (!outcome) return "task: " + outcome.error().message();
  return *outcome ? std::string() : outcome->error().message();
}

TEST(GitProgramFiles, ChecksTheRepositoryGitWouldFindAndOnlyTheFilesItReads) {
  auto rt = base::rt::Runtime::build({.worker_threads = 1, .max_blocking_threads = 1}).value();
  GitRepo repo;
  repo.write("src/a.txt", "a\n");
  repo.commit_all();
  const fs::path git_dir = fs::canonical(repo.root() / ".git");
  const auto history = RepoFiles::Open | RepoFiles::Refs | RepoFiles::Objects;

  EXPECT_EQ(check(*rt, repo.root() / "src", RepoFiles::All), "");
  test_support::ScratchDir elsewhere("git-program-files");
  EXPECT_EQ(check(*rt, elsewhere.path(), RepoFiles::All), "") << "no repository: git says so itself";

  const fs::path index = git_dir / "index";
  fs::remove(index);
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
  EXPECT_EQ(check(*rt, repo.root() / "src", history), "");
  EXPECT_EQ(check(*rt, repo.root() / "src", RepoFiles::All), "not a regular file: " + index.string());

  const fs::path config = git_dir / "config";
  fs::remove(config);
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  EXPECT_EQ(check(*rt, repo.root() / "src", history), "not a regular file: " + config.string());
}

}  // namespace
}  // namespace varno::git
