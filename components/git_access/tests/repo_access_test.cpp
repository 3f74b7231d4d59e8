/*
 * Tests cache directories, repository opening, revision lookup, commit counts and blob reads on
 * scratch repositories built with the git command line. Expected ids are saved from the commits
 * made on the way or asked of git itself. Some handles are opened early while git goes on changing
 * the repository, so the later checks need them to see those changes. A failing call must return a
 * value that tests false.
 */
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cstdlib>
#include <thread>

#include "git_access/git_repository.hpp"
#include "test_support/git_fixture.hpp"
#include "git_access/repo_access.hpp"

namespace varno::git {
namespace {

using testing::GitRepo;
namespace fs = std::filesystem;

std::uint64_t rev_list_count(const GitRepo& repo, const Oid& id) {
  // std::stoull stops at the newline ending git's output and throws when no number comes first.
  return std::stoull(repo.git("rev-list --count " + id.hex()));
}

// The library's start-up, asked for by a thread that ends only after the
// process's exit handlers ran (a pool thread at exit), leaves nothing that
// the leak check at exit finds.
TEST(RepoAccessDeathTest, StartedFromAThreadEndingAtExitLeavesNothing) {
  // The threadsafe style runs the test binary anew for the child, so no earlier test has started
  // the library in that process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 0 at first, 1 once the library is up, 2 when exit handlers have begun. Static, because
  // std::atexit takes a plain function pointer, whose lambda cannot capture.
  static std::atomic<int> stage{0};
  static std::thread* late = nullptr;
  EXPECT_EXIT(
      {
        std::atexit([] {
          // Exit handlers run in reverse order of registration. This one is registered before the
          // thread starts the library, so handlers added by that start-up run first, with the
          // thread still alive.
          stage = 2;
          late->join();
        });
        late = new std::thread([] {
          ensure_git_library();
          stage = 1;
          while (stage.load() != 2) std::this_thread::yield();
        });
        while (stage.load() != 1) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RepoAccess, IndexCacheDirOfMainAndLinkedWorktrees) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  auto dir = index_cache_dir(repo.root());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, repo.root() / ".git" / "dorvil" / "varno");
  EXPECT_TRUE(fs::is_directory(*dir));

  const fs::path linked = repo.root().string() + "-linked";
  repo.git("worktree add -q " + testing::shell_quote(linked.string()));
  auto shared = index_cache_dir(linked);
  // The linked worktree lies beside the root, not under it. It is removed before the assertion
  // below, which returns from the test on failure.
  fs::remove_all(linked);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(*shared, fs::canonical(repo.root() / ".git") / "dorvil" / "varno");

  auto none = index_cache_dir(fs::temp_directory_path() / "varno-no-such-repository");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_not_found());
  EXPECT_TRUE(none.error().message().starts_with("failed to open Git repository: ")) << none.error().message();
}

TEST(RepoAccess, RepositoriesWithModernExtensionsOpen) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  // The extensions.* settings count from format version 1 on, so the version is raised with them.
  repo.git("config core.repositoryformatversion 1");
  repo.git("config extensions.worktreeConfig true");
  repo.git("config extensions.partialClone origin");
  // libgit2 1.5 checks the extensions of such a repository with a regex
  // whose match data leaks for every config key that does not match.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  auto handle = open_repository(repo.root());
#if defined(__SANITIZE_ADDRESS__)
  // Switched back on before the assertion, whose early return would otherwise leave leak checking
  // off for this thread.
  __lsan_enable();
#endif
  ASSERT_TRUE(handle) << handle.error().message();
}

TEST(RepoAccess, RevParseSingleAndDefaultBranch) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  const Oid first = repo.commit_all();
  repo.write("a.txt", "2\n");
  const Oid second = repo.commit_all();
  auto handle = repo.open();

  struct Case {
    const char* revision;
    std::optional<Oid> id;  // none: must fail
    const char* error;      // expected text when failing with our own error
  };
  // "HEAD^!" is HEAD without its parents, still one id, so it is accepted. "HEAD^@" is the
  // parents, and is refused even here where HEAD has just one.
  const Case cases[] = {
      {"HEAD", second, nullptr},
      {"HEAD~1", first, nullptr},
      {"HEAD^!", second, nullptr},
      {"HEAD~1..HEAD", std::nullopt, "unexpected rev-parse range"},
      {"HEAD~1...HEAD", std::nullopt, "unexpected rev-parse range"},
      {"^HEAD", std::nullopt, "unexpected rev-parse range"},
      {"HEAD^@", std::nullopt, "unexpected rev-parse range"},
      {"no-such-branch", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto got = rev_parse_single(*handle, c.revision);
    if (c.id) {
      ASSERT_TRUE(got) << c.revision << ": " << got.error().message();
      EXPECT_EQ(*got, *c.id) << c.revision;
    } else {
      ASSERT_FALSE(got) << c.revision;
      if (c.error) {
        EXPECT_EQ(got.error().message(), c.error) << c.revision;
      }
    }
  }
  // Not peeled: a tree revision gives the tree.
  EXPECT_EQ(*rev_parse_single(*handle, "HEAD^{tree}"), repo.rev("HEAD^{tree}"));

  // Only "master": found after the remote and "main" candidates failed.
  auto branch = default_branch(*handle);
  ASSERT_TRUE(branch);
  EXPECT_EQ(*branch, second);
  // "main" sits on the older commit, so the result shows that it wins over "master", through a
  // handle opened before the branch existed.
  repo.git("branch main " + first.hex());
  EXPECT_EQ(*default_branch(*handle), first);
  repo.git("branch -q -m master trunk");
  repo.git("branch -q -D main");
  auto missing = default_branch(*handle);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not find default branch for repository");
}

TEST(RepoAccess, CountCommitsFollowsEveryParentOnce) {
  GitRepo repo;
  repo.write("a.txt", "root\n");
  const Oid root = repo.commit_all();
  auto handle = repo.open();
  EXPECT_EQ(*count_commits_from(*handle, root.bytes), 1u);

  repo.git("checkout -q -b side");
  repo.write("side.txt", "s\n");
  repo.commit_all();
  repo.write("side.txt", "s2\n");
  repo.commit_all();
  repo.git("checkout -q master");
  repo.write("main.txt", "m\n");
  repo.commit_all();
  repo.git("merge -q --no-edit side");
  const Oid merge = repo.head();
  auto count = count_commits_from(*handle, merge.bytes);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, rev_list_count(repo, merge));
  // The root, two commits on side, one on master and the merge: 1 + 2 + 1 + 1 = 5. Counting the
  // root once per parent line would give 6.
  EXPECT_EQ(*count, 5u);
  // An unknown start must be an error: a count of 0 would still test true here.
  EXPECT_FALSE(count_commits_from(*handle, Oid::from_hex("4444444444444444444444444444444444444444")->bytes));
}

TEST(RepoAccess, ThreadHandlesReadBlobsUpToTheSizeLimit) {
  GitRepo repo;
  repo.write("exact.txt", std::string(MAX_FILE_LEN, 'a'));
  repo.write("over.txt", std::string(MAX_FILE_LEN + 1, 'b'));
  repo.write("dir/small.txt", "small\n");
  const Oid commit = repo.commit_all();
  auto shared = repo.open();

  EXPECT_FALSE(thread_repository(shared.get(), repo.root(), repo.rev("HEAD^{tree}")));
  EXPECT_FALSE(thread_repository(nullptr, repo.root(), *Oid::from_hex("5555555555555555555555555555555555555555")));
  EXPECT_FALSE(thread_repository(nullptr, repo.root() / "no-such-dir", commit));

  // A null source leaves just the path to open from, and must give the same results.
  for (git_repository* from : {shared.get(), static_cast<git_repository*>(nullptr)}) {
    auto handle = thread_repository(from, repo.root(), commit);
    ASSERT_TRUE(handle);
    auto small = lookup_tree_entry(*handle, "dir/small.txt");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->mode, 0100644u);
    EXPECT_EQ(read_blob(*handle, small->id, "dir/small.txt"), "small\n");
    EXPECT_FALSE(lookup_tree_entry(*handle, "dir/missing.txt"));
    EXPECT_EQ(lookup_tree_entry(*handle, "dir")->mode, 0040000u);

    auto exact = lookup_tree_entry(*handle, "exact.txt");
    ASSERT_TRUE(exact);
    auto exact_data = read_blob(*handle, exact->id, "exact.txt");
    ASSERT_TRUE(exact_data);
    EXPECT_EQ(exact_data->size(), MAX_FILE_LEN);
    // The limit is inclusive: MAX_FILE_LEN bytes are read in full, one more is refused.
    EXPECT_FALSE(read_blob(*handle, lookup_tree_entry(*handle, "over.txt")->id, "over.txt"));
    EXPECT_FALSE(read_blob(*handle, *Oid::from_hex("6666666666666666666666666666666666666666"), "gone"));
  }
}

}  // namespace
}  // namespace varno::git
