/*
 * Checks that a FIFO or a device link in place of a file git would read is refused with an error
 * naming its path, and that groups which do not read the file still pass. The usual path is to
 * build a scratch repository with git, locate it with find_git_dirs, plant the file, then call
 * check_repository_files for one or more RepoFiles groups. Git commands that would read the
 * planted file have to run before it is planted, because opening a FIFO without a writer blocks.
 * Several tests run git on the same files to learn the expected outcome.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "git_access/repository_files.hpp"
#include "git_access/repository_info.hpp"
#include "test_support/config_includes.hpp"
#include "test_support/git_fixture.hpp"

namespace varno::git {
namespace {

using testing::GitRepo;
namespace fs = std::filesystem;

// Replaces whatever file is at the path: mkfifo fails on an existing name, so the old file goes
// first. The assertion returns from this helper alone, and the calling test carries on after a
// failure.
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
  // Created after pack-refs, so it stays a loose file under refs/heads, while master and "packed"
  // are now in packed-refs.
  repo.git("branch loose");
  repo.git("repack -q -a -d");
}

TEST(RepositoryFiles, FindsMainLinkedAndSeparateGitDirectories) {
  GitRepo repo;
  fill(repo);
  // Results are compared in resolved form, so a scratch directory reached through a symbolic link
  // does not upset the comparison.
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
  // Searching up does not make up for a start directory that does not exist, although its parent
  // is a worktree.
  EXPECT_FALSE(find_git_dirs(repo.root() / "missing", true));

  const fs::path linked = repo.root() / "linked";
  repo.git("worktree add -q linked");
  auto worktree = find_git_dirs(linked, false);
  ASSERT_TRUE(worktree) << worktree.error().message();
  // A linked worktree has a git directory of its own under "worktrees", while the common directory
  // stays that of the main repository. The check below needs both.
  EXPECT_EQ(worktree->git_dir, git_dir / "worktrees" / "linked");
  EXPECT_EQ(worktree->common_dir, git_dir);
  EXPECT_TRUE(check_repository_files(*worktree, RepoFiles::All));

  // A ".git" file with a relative "gitdir:" line, as --separate-git-dir and
  // submodules write it.
  GitRepo separate;
  const fs::path elsewhere = separate.root() / "elsewhere";
  separate.git("init -q --separate-git-dir " + testing::shell_quote(elsewhere.string()) + " work");
  // Overwrites the file git init wrote. The path counts from the directory holding ".git", so
  // "../elsewhere" seen from "work" is the "elsewhere" directory created above.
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

  // The directories were found before these files existed. The same result is used again below,
  // since the check looks at the disk when called.
  fill(repo);
  const fs::path git = repo.root() / ".git";
  fs::rename(git / "config", repo.root() / "config-elsewhere");
  // Links are followed: what counts is the type of the target, and this one is a regular file.
  fs::create_symlink(repo.root() / "config-elsewhere", git / "config");
  fs::create_symlink(git / "no-such-file", git / "config.worktree");  // dangling: git sees no file
  auto checked = check_repository_files(*dirs, RepoFiles::All);
  EXPECT_TRUE(checked) << checked.error().message();
  EXPECT_TRUE(open_repository(repo.root()));
}

// Each planted file fails exactly the groups that read it, naming its path;
// a FIFO and a link to a device alike.
TEST(RepositoryFiles, AnythingButARegularFileFailsTheGroupsThatReadIt) {
  using enum RepoFiles;
  // Holds single groups, not All, so that a failure can be pinned to one. A group missing here
  // would go untested even if a case names it in read_by.
  const RepoFiles kGroups[] = {Open, Refs, Head, Index, Objects, Attributes, Ignores, History, LooseObjects, Mailmap};
  struct Case {
    const char* file;            // planted, under the worktree
    // The full list: a group not named here must pass with the file planted.
    std::vector<RepoFiles> read_by;
    const char* config = "";     // git config arguments naming it
    bool link_to_device = false;
  };
  // Configuration files also fail Attributes, Ignores and Mailmap, since settings such as
  // core.excludesFile name files for those groups. The "onbranch:nowhere" include is checked
  // although no such branch exists here. refs/heads/master fails Head as well as Refs because HEAD
  // points to it, while refs/heads/nested/branch fails Refs alone.
  const Case cases[] = {
      {".git/config", {Open, Attributes, Ignores, Mailmap}},
      {".git/HEAD", {Open, Head}},
      {".git/config.worktree", {Open, Attributes, Ignores, Mailmap}},
      {".git/HEAD", {Open, Head}, "", true},
      {".git/included.cfg", {Open, Attributes, Ignores, Mailmap}, "include.path included.cfg"},
      {"conditional.cfg", {Open, Attributes, Ignores, Mailmap}, "includeIf.onbranch:nowhere.path ~/conditional.cfg"},
      {"included.cfg", {Open, Attributes, Ignores, Mailmap}, "include.path ~/included.cfg", true},
      {".git/packed-refs", {Refs, Head}},
      {".git/refs/heads/master", {Refs, Head}},
      {".git/refs/heads/nested/branch", {Refs}},
      {".git/index", {Index}},
      {".git/sharedindex.0123", {Index}},
      {".git/info/exclude", {Index, Ignores}},
      {".git/info/attributes", {Index, Attributes}},
      {"attributes", {Attributes}, "core.attributesFile attributes"},
      {"order", {Attributes}, "diff.orderFile order"},
      {"excludes", {Ignores}, "core.excludesFile excludes", true},
      {"names", {Mailmap}, "mailmap.file names"},
      {".mailmap", {Mailmap}},
      {".git/objects/info/alternates", {Objects, LooseObjects}},
      {".git/objects/info/commit-graph", {Objects}},
      {".git/objects/pack/pack-0.idx", {Objects}},
      {".git/shallow", {History}},
      {".git/info/grafts", {History}, "", true},
      {".git/refs/replace/0123", {Refs, History}},
      {".git/objects/info/commit-graphs/commit-graph-chain", {History}},
      {"LOOSE", {LooseObjects}},
  };
  const char* home = std::getenv("HOME");
  // Copied, because the pointer from getenv may not survive setenv. The loop points HOME at each
  // scratch repository, so "~/included.cfg" means a file in its root.
  const std::string saved_home = home != nullptr ? home : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.link_to_device ? " (link to a device)" : "") + " " + c.config);
    GitRepo repo;
    fill(repo);
    ::setenv("HOME", fs::canonical(repo.root()).c_str(), 1);
    repo.write("b.txt", "b\n");
    repo.git("add b.txt");
    repo.git("commit -qm b");  // a loose commit beside the pack
    // Runs before the planting, since git would otherwise open the FIFO while reading its
    // configuration.
    if (*c.config) repo.git("config " + std::string(c.config));
    std::string rel = c.file;
    if (rel == "LOOSE") {
      // The name of a loose object depends on the commit just made, so the table holds a
      // placeholder. The first two hex digits are the directory and the rest the file: id
      // "ab12..." becomes ".git/objects/ab/12...".
      const std::string id = repo.head().hex();
      rel = ".git/objects/" + id.substr(0, 2) + "/" + id.substr(2);
    }
    // Just the root is resolved, not the whole path: the error must name the link itself, not the
    // device it leads to.
    const fs::path planted = fs::canonical(repo.root()) / rel;
    if (c.link_to_device) {
      fs::remove(planted);
      fs::create_directories(planted.parent_path());
      fs::create_symlink("/dev/null", planted);
    } else {
      make_fifo(planted);
    }
    auto dirs = find_git_dirs(repo.root(), false);
    ASSERT_TRUE(dirs) << dirs.error().message();
    for (const RepoFiles group : kGroups) {
      SCOPED_TRACE(static_cast<unsigned>(group));
      auto checked = check_repository_files(*dirs, group);
      if (std::find(c.read_by.begin(), c.read_by.end(), group) != c.read_by.end()) {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), "not a regular file: " + planted.string());
      } else {
        EXPECT_TRUE(checked) << checked.error().message();
      }
    }
    // Opening makes the Open check on its own and must report the same error, rather than hand the
    // file to libgit2.
    if (std::find(c.read_by.begin(), c.read_by.end(), Open) != c.read_by.end()) {
      auto opened = open_repository(repo.root());
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), "not a regular file: " + planted.string());
    }
  }
  ::setenv("HOME", saved_home.c_str(), 1);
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
  // This write creates the list and the next one appends to it, so the reader has to get past a
  // comment line to reach the third repository.
  testing::sh("echo '# a comment' > " + testing::shell_quote((other.root() / ".git/objects/info/alternates").string()));
  testing::sh("echo " + testing::shell_quote((third.root() / ".git/objects").string()) + " >> " +
              testing::shell_quote((other.root() / ".git/objects/info/alternates").string()));
  auto dirs = find_git_dirs(repo.root(), false);
  ASSERT_TRUE(dirs) << dirs.error().message();
  // Passes because the third repository has no alternates file yet. The failure below therefore
  // comes from the planted file, two steps away from the repository being checked.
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
  // Each list gets 500 x 2 = 1000 lines. Without remembering visited directories, a walk would do
  // 1000 times more work at each step and not end.
  for (int i = 0; i < 500; ++i) many += both;
  for (const fs::path& dir : {git / "objects", other.root() / ".git/objects"}) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the check reads it.
    std::ofstream(dir / "info/alternates", std::ios::trunc) << many;
  }
  EXPECT_TRUE(check_repository_files(*dirs, RepoFiles::Objects));

  // The files read while finding the directories.
  make_fifo(git / "commondir");
  auto common = find_git_dirs(repo.root(), false);
  ASSERT_FALSE(common);
  EXPECT_EQ(common.error().message(), "not a regular file: " + (git / "commondir").string());
  // fs::remove, which make_fifo uses, cannot delete a directory that still has contents, so the
  // tree is cleared first.
  fs::remove_all(git);
  make_fifo(git);
  // Even when searching up, a ".git" of the wrong type ends the search with an error instead of
  // being passed over for a parent directory.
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
  // Opening by default does not ask for the Refs group, so a planted packed-refs goes unnoticed
  // until the caller names that group.
  EXPECT_TRUE(open_repository(repo.root()));
  auto with_refs = open_repository(repo.root(), RepoFiles::Refs);
  ASSERT_FALSE(with_refs);
  EXPECT_TRUE(with_refs.error().not_regular_file);
  EXPECT_EQ(with_refs.error().message(), "not a regular file: " + planted.string());
  // Returns the refusal as text and is not told which groups to check, yet covers the refs.
  EXPECT_EQ(refuse_worktree(repo.root()), "not a regular file: " + planted.string());

  // A handle kept open is checked again as the workspace changes.
  fs::remove(planted);
  auto handle = open_repository(repo.root(), RepoFiles::All);
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_TRUE(check_repository_files(**handle, RepoFiles::All));
  // The handle was opened while the file was absent, so the failure below shows that the disk is
  // looked at again.
  make_fifo(planted);
  auto again = check_repository_files(**handle, RepoFiles::Refs);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "not a regular file: " + planted.string());
}

// The ".gitattributes" files an attribute lookup of a path reads: the
// root's and those of the directories above the path, nothing else.
TEST(RepositoryFiles, AttributeFilesOnTheWayToAPath) {
  // A plain directory without a repository is enough, since the check takes a worktree path and
  // the paths to look up.
  test_support::ScratchDir worktree{"varno-attributes"};
  const fs::path nested = worktree.path() / "sub" / "dir" / ".gitattributes";
  make_fifo(nested);
  std::ofstream(worktree.path() / ".gitattributes") << "*.bin binary\n";
  struct Case {
    std::vector<std::string> paths;
    bool fails;
  };
  // The FIFO is in sub/dir. "sub/x.txt" needs the files of the root and of sub, so it passes.
  // "sub/dir/deeper/y.txt" passes through sub/dir on its way down, so it fails.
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
  // The root's file is checked even with an empty list of paths.
  make_fifo(worktree.path() / ".gitattributes");
  EXPECT_FALSE(check_attribute_files(worktree.path(), {}));
}

}  // namespace
}  // namespace varno::git

namespace varno::git {
namespace {

fs::path git_dir_of(const GitRepo& repo) { return fs::canonical(repo.root() / ".git"); }

// Includes resolve as git resolves them: relative to the including file,
// nested, values set inside them naming files too.
TEST(RepositoryFiles, IncludesAreReadAsGitReadsThem) {
  GitRepo repo;
  fill(repo);
  const fs::path git = git_dir_of(repo);
  std::ofstream(git / "first.cfg") << "[include]\n\tpath = nested/second.cfg\n";
  fs::create_directories(git / "nested");
  // "third.cfg" counts from nested/, where this file lies, not from the git directory.
  std::ofstream(git / "nested" / "second.cfg") << "[core]\n\tattributesFile = " << (git / "attributes").string()
                                              << "\n[include]\n\tpath = third.cfg\n";
  std::ofstream(git / "nested" / "third.cfg") << "[user]\n\tname = x\n";
  repo.git("config include.path first.cfg");
  // Confirms that git itself sees the value set two includes deep, before anything is planted.
  EXPECT_EQ(repo.git("config core.attributesFile"), (git / "attributes").string() + "\n") << "git reads it there too";
  auto dirs = find_git_dirs(repo.root(), false);
  ASSERT_TRUE(dirs) << dirs.error().message();
  auto clean = check_repository_files(*dirs, RepoFiles::All);
  EXPECT_TRUE(clean) << clean.error().message();

  make_fifo(git / "attributes");
  auto named = check_repository_files(*dirs, RepoFiles::Attributes);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "not a regular file: " + (git / "attributes").string());
  // Opening reads the setting but not the file it names, so this group still passes.
  EXPECT_TRUE(check_repository_files(*dirs, RepoFiles::Open));

  // Once an included file is itself a FIFO, Open fails too, because the chain of includes has to
  // be read to the end.
  make_fifo(git / "nested" / "third.cfg");
  auto nested = check_repository_files(*dirs, RepoFiles::Open);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "not a regular file: " + (git / "nested" / "third.cfg").string());
}

// Includes that loop, many times over: git refuses the configuration, and
// the reading here ends (git says why in its own words).
TEST(RepositoryFiles, LoopingIncludesEndTheReading) {
  GitRepo repo;
  fill(repo);
  const fs::path git = git_dir_of(repo);
  std::ofstream(git / "loop.cfg") << "[include]\n" << [] {
    std::string paths;
    // A reader that followed each line would open 50 files at the first level and 50 x 50 = 2500
    // at the second, so the reading has to stop early.
    for (int i = 0; i < 50; ++i) paths += "\tpath = loop.cfg\n";
    return paths;
  }();
  std::ofstream(git / "config", std::ios::app) << "[include]\n\tpath = loop.cfg\n";
  EXPECT_THAT(repo.git("config user.name 2>&1", true), ::testing::HasSubstr("exceeded maximum include depth"));
  auto dirs = find_git_dirs(repo.root(), false);
  ASSERT_TRUE(dirs) << dirs.error().message();
  // A configuration git refuses is no error of this check: the planted loop consists of regular
  // files.
  EXPECT_TRUE(check_repository_files(*dirs, RepoFiles::All));
}

// Includes nested to git's depth and past it, against `git config` on the
// same files: what git reads beyond a chain of includes (a file named there,
// a later include) is checked whenever git reads it, and a configuration git
// refuses ends the reading. git passes over a missing include even past its
// depth and reads on.
TEST(RepositoryFiles, IncludeDepthAsGitCountsIt) {
  for (const auto& c : varno::testing::include_chains()) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    fill(repo);
    const fs::path git = git_dir_of(repo);
    ASSERT_TRUE(varno::testing::write_include_chain(git, c));
    const fs::path attributes = git / "attributes";
    // Safe to plant before running git config, which prints the setting without opening the file
    // it names.
    make_fifo(attributes);
    std::ofstream(git / "after.cfg") << "[core]\n\tattributesFile = " << attributes.string() << "\n";
    // The order matters: after.cfg comes behind the chain, so git gets to it only if the chain did
    // not make it give up.
    std::ofstream(git / "config", std::ios::app) << "[include]\n\tpath = inc1\n[include]\n\tpath = after.cfg\n";
    const std::string named = repo.git("config core.attributesFile 2>&1", true);
    // git's own answer decides what is expected, so the depth limit is not repeated here.
    const bool git_reads = named == attributes.string() + "\n";
    // Any other output means that the set-up is broken, and then neither expectation below would
    // mean anything.
    EXPECT_TRUE(git_reads || named.find("exceeded maximum include depth") != std::string::npos) << named;

    auto dirs = find_git_dirs(repo.root(), false);
    ASSERT_TRUE(dirs) << dirs.error().message();
    auto checked = check_repository_files(*dirs, RepoFiles::Attributes);
    EXPECT_EQ(checked ? "" : checked.error().message(), git_reads ? "not a regular file: " + attributes.string() : "");
    fs::remove(git / "after.cfg");
    make_fifo(git / "after.cfg");
    // Now the include itself is the FIFO. git is not asked again, as it would block on it; the
    // earlier answer still holds because the chain has not changed.
    checked = check_repository_files(*dirs, RepoFiles::Open);
    EXPECT_EQ(checked ? "" : checked.error().message(),
              git_reads ? "not a regular file: " + (git / "after.cfg").string() : "");
  }
}

// A packed-refs file is refused exactly when git refuses it, with git's words.
TEST(RepositoryFiles, PackedRefsAreRefusedWhereGitRefusesThem) {
  GitRepo commits;
  const std::string id = commits.commit_all().hex();
  struct Case {
    std::string appended;   // after a well-formed file written by git
    std::string message;    // what follows "<kind> line in <path>: ", none when accepted
    const char* kind = "unexpected";
  };
  // A "^" line gives the peeled value of the ref line before it. The first one in the third case
  // belongs to the last ref of the file, and the second has no ref line before it, so it is
  // refused. Dropping a digit of the id makes a ref line malformed.
  const Case cases[] = {
      {"", ""},
      {id + " refs/heads/extra\n^" + id + "\n", ""},
      {"^" + id + "\n^" + id + "\n", "^" + id},
      {"garbage\n", "garbage"},
      {"\n", ""},
      {id.substr(1) + " refs/heads/short\n", id.substr(1) + " refs/heads/short"},
      {id + " refs/heads/unterminated", id + " refs/heads/unterminated", "unterminated"},
      {"# pack-refs with: peeled\n", "# pack-refs with: peeled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    GitRepo repo;
    fill(repo);
    // Brings in the commit that the appended lines name, so git has no missing object to complain
    // about and judges the lines alone.
    repo.git("fetch -q " + testing::shell_quote(commits.root().string()) + " master:refs/heads/fetched");
    repo.git("pack-refs --all");
    const fs::path packed = git_dir_of(repo) / "packed-refs";
    std::ofstream(packed, std::ios::app) << c.appended;
    auto dirs = find_git_dirs(repo.root(), false);
    ASSERT_TRUE(dirs) << dirs.error().message();
    auto checked = check_repository_files(*dirs, RepoFiles::Head);
    const bool git_accepts = testing::sh("git -C " + testing::shell_quote(repo.root().string()) +
                                             " for-each-ref >/dev/null 2>&1 && echo yes || echo no") == "yes\n";
    // The blank line shares an empty message with the accepted cases but is refused, so it is
    // singled out here and its error text is not compared.
    if (c.message.empty() && c.appended != "\n") {
      EXPECT_TRUE(checked) << checked.error().message();
      EXPECT_TRUE(git_accepts);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_FALSE(git_accepts);
      if (!c.message.empty()) {
        EXPECT_EQ(checked.error().message(), std::string(c.kind) + " line in " + packed.string() + ": " + c.message);
      }
    }
    // Head and Refs both read packed-refs, so they must agree on whether it is well formed.
    EXPECT_EQ(static_cast<bool>(check_repository_files(*dirs, RepoFiles::Refs)), static_cast<bool>(checked));
    EXPECT_TRUE(check_repository_files(*dirs, RepoFiles::Open | RepoFiles::Objects)) << "no ref is read";
  }
}

// The loose refs git reads for the revisions of its command line, and none
// besides.
TEST(RepositoryFiles, RevisionsCheckTheRefsGitTriesForThem) {
  struct Case {
    std::string planted;  // under .git
    std::vector<std::string> fail;
    std::vector<std::string> pass;
  };
  const std::string id = std::string(40, 'b');
  // The ref name is taken out of the revision first: "other~2", "^other" and "other:a.txt" all
  // lead to "other". A short name is tried in several places, so "master" also looks at
  // refs/tags/master, and "origin/main" at refs/remotes/origin/main/HEAD. The log is read just for
  // "master@{1}".
  const Case cases[] = {
      {"refs/heads/other", {"other", "refs/heads/other", "other~2", "^other", "master..other", "other:a.txt"},
       {"HEAD", "master", "master~1", "origin/main"}},
      {"refs/tags/master", {"master", "master^{commit}"}, {"HEAD", "main"}},
      {"refs/remotes/origin/main/HEAD", {"origin/main"}, {"main", "master"}},
      // Named like an object id: git looks for it whatever id it is given.
      {"refs/heads/" + id, {"HEAD", "master"}, {}},
      {"logs/refs/heads/master", {"master@{1}"}, {"master"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    GitRepo repo;
    fill(repo);
    repo.git("config core.logAllRefUpdates true");
    const fs::path planted = git_dir_of(repo) / c.planted;
    make_fifo(planted);
    auto dirs = find_git_dirs(repo.root(), false);
    ASSERT_TRUE(dirs) << dirs.error().message();
    for (const std::string& revision : c.fail) {
      // Revisions are checked one at a time, so that one failing revision cannot hide another that
      // wrongly passes.
      auto checked = check_revision_refs(*dirs, std::vector<std::string>{revision});
      ASSERT_FALSE(checked) << revision;
      EXPECT_EQ(checked.error().message(), "not a regular file: " + planted.string()) << revision;
    }
    for (const std::string& revision : c.pass) {
      auto checked = check_revision_refs(*dirs, std::vector<std::string>{revision});
      EXPECT_TRUE(checked) << revision << ": " << checked.error().message();
    }
  }

  // The remote's default branch is resolved again by its short name.
  GitRepo repo;
  fill(repo);
  repo.git("update-ref refs/remotes/origin/trunk HEAD");
  repo.git("symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/trunk");
  // The symbolic ref leads to "origin/trunk", a short name that git tries under refs/heads as well
  // as refs/remotes. The FIFO is at the first of these, although the revision given names neither.
  const fs::path shadow = git_dir_of(repo) / "refs/heads/origin/trunk";
  make_fifo(shadow);
  auto dirs = find_git_dirs(repo.root(), false);
  ASSERT_TRUE(dirs) << dirs.error().message();
  auto checked = check_revision_refs(*dirs, std::vector<std::string>{"refs/remotes/origin/HEAD"});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "not a regular file: " + shadow.string());
  // HEAD does not lead to that short name, so the same planted file leaves it alone.
  EXPECT_TRUE(check_revision_refs(*dirs, std::vector<std::string>{"HEAD"}));
}

}  // namespace
}  // namespace varno::git
