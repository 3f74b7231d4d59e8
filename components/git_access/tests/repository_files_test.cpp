#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "git_access/repository_files.hpp"
#include "git_access/repository_info.hpp"
#include "test_support/git_fixture.hpp"

namespace varno::git {
namespace {

using testing::GitRepo;
namespace fs = std::filesystem;

void make_fifo(const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::remove(at);
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
}

// A repository with a commit, a packed ref and a loose one, a pack and an
// index, so that every group has files to look at.
void fill(const GitRepo& repo) {
  repo.write("a.txt", "a\n");
  repo.commit_all();
  repo.git("branch packed");
  repo.git("pack-refs --all");
  repo.git("branch loose");
  repo.git("repack -q -a -d");
}

TEST(RepositoryFiles, FindsMainLinkedAndSeparateGitDirectories) {
  GitRepo repo;
  fill(repo);
  const fs::path git_dir = fs::canonical(repo.root() / ".git");

  auto main = find_git_dirs(repo.root(), false);
  ASSERT_TRUE(main) << main.error().message();
  EXPECT_EQ(main->git_dir, git_dir);
  EXPECT_EQ(main->common_dir, git_dir);

  // The git directory itself, and a directory inside the worktree only when
  // searching up.
  auto itself = find_git_dirs(repo.root() / ".git", false);
  ASSERT_TRUE(itself) << itself.error().message();
  EXPECT_EQ(itself->git_dir, git_dir);
  repo.write("sub/dir/b.txt", "b\n");
  auto below = find_git_dirs(repo.root() / "sub" / "dir", true);
  ASSERT_TRUE(below) << below.error().message();
  EXPECT_EQ(below->git_dir, git_dir);
  auto not_searched = find_git_dirs(repo.root() / "sub" / "dir", false);
  ASSERT_FALSE(not_searched);
  EXPECT_TRUE(not_searched.error().is_not_found());
  EXPECT_FALSE(find_git_dirs(repo.root() / "missing", true));

  const fs::path linked = repo.root() / "linked";
  repo.git("worktree add -q linked");
  auto worktree = find_git_dirs(linked, false);
  ASSERT_TRUE(worktree) << worktree.error().message();
  EXPECT_EQ(worktree->git_dir, git_dir / "worktrees" / "linked");
  EXPECT_EQ(worktree->common_dir, git_dir);
  EXPECT_TRUE(check_repository_files(*worktree, RepoFiles::All));

  // A ".git" file with a relative "gitdir:" line, as --separate-git-dir and
  // submodules write it.
  GitRepo separate;
  const fs::path elsewhere = separate.root() / "elsewhere";
  separate.git("init -q --separate-git-dir " + testing::shell_quote(elsewhere.string()) + " work");
  testing::sh("printf 'gitdir: ../elsewhere\\n' > " + testing::shell_quote((separate.root() / "work/.git").string()));
  auto via_file = find_git_dirs(separate.root() / "work", false);
  ASSERT_TRUE(via_file) << via_file.error().message();
  EXPECT_EQ(via_file->git_dir, fs::canonical(elsewhere));
  EXPECT_EQ(via_file->common_dir, fs::canonical(elsewhere));
}

TEST(RepositoryFiles, MissingFilesAndLinksToRegularFilesAreFine) {
  GitRepo repo;  // no commit: no index, no packed-refs, no packs
  auto dirs = find_git_dirs(repo.root(), false);
  ASSERT_TRUE(dirs) << dirs.error().message();
  EXPECT_TRUE(check_repository_files(*dirs, RepoFiles::All));

  fill(repo);
  const fs::path git = repo.root() / ".git";
  fs::rename(git / "config", repo.root() / "config-elsewhere");
  fs::create_symlink(repo.root() / "config-elsewhere", git / "config");
  fs::create_symlink(git / "no-such-file", git / "config.worktree");  // dangling: git sees no file
  auto checked = check_repository_files(*dirs, RepoFiles::All);
  EXPECT_TRUE(checked) << checked.error().message();
  EXPECT_TRUE(open_repository(repo.root()));
}

// Each planted file fails exactly the group that reads it, naming its path.
TEST(RepositoryFiles, AnythingButARegularFileFailsItsGroup) {
  struct Case {
    const char* file;  // under .git
    RepoFiles group;
    bool link_to_device = false;
  };
  const Case cases[] = {
      {"config", RepoFiles::Open},
      {"HEAD", RepoFiles::Open},
      {"config.worktree", RepoFiles::Open},
      {"HEAD", RepoFiles::Open, true},
      {"packed-refs", RepoFiles::Refs},
      {"refs/heads/nested/branch", RepoFiles::Refs},
      {"index", RepoFiles::Index},
      {"sharedindex.0123", RepoFiles::Index},
      {"info/exclude", RepoFiles::Index},
      {"objects/info/alternates", RepoFiles::Objects},
      {"objects/info/commit-graph", RepoFiles::Objects},
      {"objects/pack/pack-0.idx", RepoFiles::Objects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.link_to_device ? " (link to a device)" : ""));
    GitRepo repo;
    fill(repo);
    const fs::path planted = fs::canonical(repo.root() / ".git") / c.file;
    if (c.link_to_device) {
      fs::remove(planted);
      fs::create_symlink("/dev/null", planted);
    } else {
      make_fifo(planted);
    }
    auto dirs = find_git_dirs(repo.root(), false);
    ASSERT_TRUE(dirs) << dirs.error().message();
    auto failed = check_repository_files(*dirs, c.group);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "not a regular file: " + planted.string());
    auto others = check_repository_files(*dirs, static_cast<RepoFiles>(static_cast<unsigned>(RepoFiles::All) &
                                                                       ~static_cast<unsigned>(c.group)));
    EXPECT_TRUE(others) << others.error().message();
    if (c.group == RepoFiles::Open) {
      auto opened = open_repository(repo.root());
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), "not a regular file: " + planted.string());
    }
  }
}

TEST(RepositoryFiles, AlternatesAreFollowedAndPlantedGitFilesRefused) {
  GitRepo repo;
  fill(repo);
  GitRepo other;
  fill(other);
  GitRepo third;
  fill(third);
  const fs::path git = repo.root() / ".git";
  // A chain of two: the second list holds the FIFO.
  testing::sh("echo " + testing::shell_quote((other.root() / ".git/objects").string()) + " > " +
              testing::shell_quote((git / "objects/info/alternates").string()));
  testing::sh("echo '# a comment' > " + testing::shell_quote((other.root() / ".git/objects/info/alternates").string()));
  testing::sh("echo " + testing::shell_quote((third.root() / ".git/objects").string()) + " >> " +
              testing::shell_quote((other.root() / ".git/objects/info/alternates").string()));
  auto dirs = find_git_dirs(repo.root(), false);
  ASSERT_TRUE(dirs) << dirs.error().message();
  EXPECT_TRUE(check_repository_files(*dirs, RepoFiles::All));
  const fs::path planted = third.root() / ".git/objects/info/alternates";
  make_fifo(planted);
  auto failed = check_repository_files(*dirs, RepoFiles::Objects);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "not a regular file: " + planted.string());

  // Lists that name each other, many times over, are walked once each.
  fs::remove(planted);
  std::string many;
  const std::string both = (other.root() / ".git/objects").string() + "\n" + (git / "objects").string() + "\n";
  for (int i = 0; i < 500; ++i) many += both;
  for (const fs::path& dir : {git / "objects", other.root() / ".git/objects"}) {
    std::ofstream(dir / "info/alternates", std::ios::trunc) << many;
  }
  EXPECT_TRUE(check_repository_files(*dirs, RepoFiles::Objects));

  // The files read while finding the directories.
  make_fifo(git / "commondir");
  auto common = find_git_dirs(repo.root(), false);
  ASSERT_FALSE(common);
  EXPECT_EQ(common.error().message(), "not a regular file: " + (git / "commondir").string());
  fs::remove_all(git);
  make_fifo(git);
  auto dot_git = find_git_dirs(repo.root(), true);
  ASSERT_FALSE(dot_git);
  EXPECT_EQ(dot_git.error().message(), "not a regular file: " + git.string());
}

// Opening checks what the caller names besides what libgit2 reads to open.
TEST(RepositoryFiles, OpeningChecksTheGroupsTheCallerNeeds) {
  GitRepo repo;
  fill(repo);
  const fs::path planted = fs::canonical(repo.root() / ".git") / "packed-refs";
  make_fifo(planted);
  EXPECT_TRUE(open_repository(repo.root()));
  auto with_refs = open_repository(repo.root(), RepoFiles::Refs);
  ASSERT_FALSE(with_refs);
  EXPECT_TRUE(with_refs.error().not_regular_file);
  EXPECT_EQ(with_refs.error().message(), "not a regular file: " + planted.string());
  EXPECT_EQ(refuse_worktree(repo.root()), "not a regular file: " + planted.string());

  // A handle kept open is checked again as the workspace changes.
  fs::remove(planted);
  auto handle = open_repository(repo.root(), RepoFiles::All);
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_TRUE(check_repository_files(**handle, RepoFiles::All));
  make_fifo(planted);
  auto again = check_repository_files(**handle, RepoFiles::Refs);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "not a regular file: " + planted.string());
}

// The ".gitattributes" files an attribute lookup of a path reads: the
// root's and those of the directories above the path, nothing else.
TEST(RepositoryFiles, AttributeFilesOnTheWayToAPath) {
  test_support::ScratchDir worktree{"varno-attributes"};
  const fs::path nested = worktree.path() / "sub" / "dir" / ".gitattributes";
  make_fifo(nested);
  std::ofstream(worktree.path() / ".gitattributes") << "*.bin binary\n";
  struct Case {
    std::vector<std::string> paths;
    bool fails;
  };
  const Case cases[] = {
      {{}, false},
      {{"a.txt", "other/x.txt", "sub/x.txt"}, false},
      {{"a.txt", "sub/dir/x.txt"}, true},
      {{"sub/dir/deeper/y.txt"}, true},
  };
  for (const Case& c : cases) {
    auto checked = check_attribute_files(worktree.path(), c.paths);
    ASSERT_EQ(!checked, c.fails) << ::testing::PrintToString(c.paths);
    if (c.fails) {
      EXPECT_EQ(checked.error().message(), "not a regular file: " + nested.string());
    }
  }
  make_fifo(worktree.path() / ".gitattributes");
  EXPECT_FALSE(check_attribute_files(worktree.path(), {}));
}

}  // namespace
}  // namespace varno::git
