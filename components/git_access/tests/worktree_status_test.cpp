#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <set>
#include <tuple>

#include "test_support/git_fixture.hpp"
#include "test_support/open_watch.hpp"
#include "test_support/capture.hpp"
#include "base/log_dispatch.hpp"
#include <git2.h>
#include "git_access/worktree_status.hpp"

namespace varno::git {
namespace {

using testing::GitRepo;
using Record = std::tuple<std::string, bool, TreeChangeKind>;

bool regular(unsigned mode) { return (mode & 0100644) == 0100644; }

// `git status --porcelain=v2` mapped to what the index wants to know.
std::set<Record> git_status(const GitRepo& repo) {
  std::set<Record> out;
  const auto entries = testing::split_nul(
      repo.git("-c status.renames=false status --porcelain=v2 -z --untracked-files=all"));
  for (const auto& e : entries) {
    if (e.starts_with("? ")) {
      const std::string path = e.substr(2);
      struct stat st;
      if (::lstat((repo.root() / path).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        out.emplace(path, false, TreeChangeKind::Added);
      continue;
    }
    if (!e.starts_with("1 ")) {
      ADD_FAILURE() << "unexpected status line: " << e;
      continue;
    }
    // 1 XY sub mH mI mW hH hI path
    const char x = e[2], y = e[3];
    const unsigned mode_head = std::stoul(e.substr(10, 6), nullptr, 8);
    const unsigned mode_index = std::stoul(e.substr(17, 6), nullptr, 8);
    const unsigned mode_worktree = std::stoul(e.substr(24, 6), nullptr, 8);
    const std::string path = e.substr(113);
    if (x == 'A' && regular(mode_index)) out.emplace(path, true, TreeChangeKind::Added);
    else if (x == 'D' && regular(mode_head)) out.emplace(path, true, TreeChangeKind::Deleted);
    else if ((x == 'M' || x == 'T') && regular(mode_index)) out.emplace(path, true, TreeChangeKind::Modified);
    else if (y == 'A' && regular(mode_worktree)) out.emplace(path, true, TreeChangeKind::Added);  // intent-to-add
    else if (regular(mode_index)) {
      if (y == 'D') out.emplace(path, true, TreeChangeKind::Deleted);
      else if (y == 'M' || y == 'T') out.emplace(path, true, TreeChangeKind::Modified);
    }
  }
  return out;
}

std::set<Record> as_set(const std::vector<ChangedFile>& files) {
  std::set<Record> out;
  for (const auto& f : files) out.emplace(f.path, f.tracked, f.kind);
  return out;
}

TEST(WorktreeStatus, CleanWorktreeIsEmpty) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  auto handle = repo.open();
  auto files = collect_changed_files(*handle);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_TRUE(files->empty());
}

TEST(WorktreeStatus, EqualsGitStatus) {
  GitRepo repo;
  repo.write(".gitignore", "*.log\n");
  for (const char* f : {"modified.txt", "staged.txt", "staged_again.txt", "deleted.txt", "rm_cached.txt",
                        "removed.txt", "mode.sh", "link_target.txt", "typechange.txt"})
    repo.write(f, std::string(f) + "\n");
  repo.symlink("link_target.txt", "link");
  repo.commit_all("base");

  repo.write("modified.txt", "changed\n");
  repo.write("staged.txt", "staged change\n");
  repo.write("staged_again.txt", "staged\n");
  repo.git("add staged.txt staged_again.txt");
  repo.write("staged_again.txt", "changed after staging\n");
  repo.remove("deleted.txt");
  repo.git("rm -q --cached rm_cached.txt");
  repo.git("rm -q removed.txt");
  std::filesystem::permissions(repo.root() / "mode.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  repo.remove("link");
  repo.symlink("modified.txt", "link");
  repo.remove("typechange.txt");
  repo.symlink("modified.txt", "typechange.txt");
  repo.write("new_added.txt", "added to the index\n");
  repo.git("add new_added.txt");
  repo.write("intent.txt", "intent to add\n");
  repo.git("add -N intent.txt");
  repo.write("fresh/dir/deep.txt", "untracked in a new directory\n");
  repo.write("untracked.txt", "untracked\n");
  repo.write("ignored.log", "ignored\n");
  repo.write("fresh/ignored.log", "ignored\n");
  repo.symlink("untracked.txt", "untracked_link");
  repo.write("nested/inner.txt", "inside a nested repository\n");
  testing::sh("git init -q " + testing::shell_quote((repo.root() / "nested").string()));

  auto handle = repo.open();
  auto files = collect_changed_files(*handle);
  ASSERT_TRUE(files) << files.error().message();
  const auto expected = git_status(repo);
  EXPECT_EQ(as_set(*files), expected);
  EXPECT_EQ(files->size(), expected.size()) << "a change was listed twice";

  // Spot checks of the cases that matter most to the index.
  const auto got = as_set(*files);
  using K = TreeChangeKind;
  EXPECT_TRUE(got.contains({"fresh/dir/deep.txt", false, K::Added}));
  EXPECT_TRUE(got.contains({"intent.txt", true, K::Added}));
  EXPECT_TRUE(got.contains({"deleted.txt", true, K::Deleted}));
  EXPECT_TRUE(got.contains({"removed.txt", true, K::Deleted}));
  EXPECT_TRUE(got.contains({"staged_again.txt", true, K::Modified}));
  for (const auto& f : *files) {
    EXPECT_FALSE(f.path.ends_with(".log")) << f.path;
    EXPECT_NE(f.path, "link");
    EXPECT_NE(f.path, "untracked_link");
    EXPECT_FALSE(f.path.starts_with("nested")) << f.path;
  }
}

TEST(WorktreeStatus, UntrackedFilesListedWhateverTheConfigSays) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  repo.git("config status.showUntrackedFiles no");
  repo.write("n/one.txt", "1\n");
  repo.write("n/two.txt", "2\n");
  auto handle = repo.open();
  auto files = collect_changed_files(*handle);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(as_set(*files), (std::set<Record>{{"n/one.txt", false, TreeChangeKind::Added},
                                              {"n/two.txt", false, TreeChangeKind::Added}}));
}

TEST(WorktreeStatus, BaselineCommitReplacesHead) {
  GitRepo repo;
  repo.write("a.txt", "v1\n");
  const Oid first = repo.commit_all();
  repo.write("a.txt", "v2\n");
  repo.write("b.txt", "b\n");
  repo.commit_all();
  auto handle = repo.open();
  auto files = collect_changed_files(*handle, first);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(as_set(*files), (std::set<Record>{{"a.txt", true, TreeChangeKind::Modified},
                                              {"b.txt", true, TreeChangeKind::Added}}));
}

TEST(WorktreeStatus, TruncatedGitIndexIsRefused) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  const auto git_dir = repo.root() / ".git";
  const auto index = git_dir / "index";

  std::filesystem::remove(index);
  EXPECT_TRUE(reject_truncated_git_index(git_dir));

  repo.write(".git/index", std::string(20, 'x'));
  auto refused = reject_truncated_git_index(git_dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "git index file " + index.string() + " is truncated (20 bytes, minimum 32)");

  auto handle = repo.open();
  auto files = collect_changed_files(*handle);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), refused.error().message());
}

}  // namespace
}  // namespace varno::git

namespace varno::git {
namespace {

TEST(WorktreeStatus, ConflictIsAModification) {
  testing::GitRepo repo;
  repo.write("conflict.txt", "base\n");
  repo.write("other.txt", "other\n");
  repo.commit_all("base");
  repo.git("checkout -q -b side");
  repo.write("conflict.txt", "side\n");
  repo.commit_all("side");
  repo.git("checkout -q master");
  repo.write("conflict.txt", "master\n");
  repo.commit_all("master");
  repo.git("merge -q side", /*allow_failure=*/true);
  auto handle = repo.open();
  auto files = collect_changed_files(*handle);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, "conflict.txt");
  EXPECT_TRUE((*files)[0].tracked);
  EXPECT_EQ((*files)[0].kind, TreeChangeKind::Modified);
}

}  // namespace
}  // namespace varno::git

namespace varno::git {
namespace {

std::set<std::string> untracked_of(const std::vector<ChangedFile>& files) {
  std::set<std::string> out;
  for (const auto& f : files)
    if (!f.tracked) out.insert(f.path);
  return out;
}

// Ignore rules that libgit2 reads differently from git: the untracked files
// are the ones `git ls-files --others --exclude-standard` lists.
TEST(WorktreeStatus, UntrackedFilesFollowGitsIgnoreRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
  };
  const Case cases[] = {
      {"a nested negation under a parent's rule",
       {{".gitignore", "doc\n"}, {"sub/.gitignore", "!doc\n"}, {"sub/doc", ""}, {"doc", ""}}},
      {"info/exclude re-including what the excludes file ignores",
       {{".git/info/exclude", "!x\n"}, {"excludes", "x\ny\n"}, {"x", ""}, {"y", ""}}},
      {"a negation in a directory named with glob characters",
       {{"[x]/.gitignore", "*\n!x\n"}, {"[x]/x", ""}, {"[x]/y", ""}, {"a*/.gitignore", "*\n!x\n"}, {"a*/x", ""}}},
      {"a line ending in a backslash",
       {{".gitignore", "first\\\nsecond\n"}, {"first", ""}, {"first\\", ""}, {"second", ""}}},
      {"a trailing tab", {{".gitignore", "tab\t\n"}, {"tab", ""}, {"tab\t", ""}}},
      {"every directory ignored", {{".gitignore", "*/\n"}, {"top.txt", ""}, {"d/below.txt", ""}}},
      {"a lone backslash ending the file", {{".gitignore", "x\n\\"}, {"a", ""}, {"d/b", ""}, {"x", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::GitRepo repo;
    repo.write("tracked.txt", "t\n");
    repo.commit_all();
    repo.git("config core.excludesFile " + testing::shell_quote((repo.root() / "excludes").string()));
    for (const auto& [path, content] : c.files) repo.write(path, content);
    std::set<std::string> git_says;
    for (auto& p : testing::split_nul(repo.git("ls-files -z --others --exclude-standard"))) git_says.insert(p);
    auto handle = repo.open();
    auto files = collect_changed_files(*handle);
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(untracked_of(*files), git_says);
  }
}

}  // namespace
}  // namespace varno::git

namespace varno::git {
namespace {

// A repository whose tracked a.txt and d/b.txt changed (b.txt keeping its
// size, so that only its content tells), beside untracked files, with rules
// files in the root and in d.
struct RulesFixture {
  testing::GitRepo repo;
  RulesFixture() {
    repo.write("a.txt", "a\n");
    repo.write("d/b.txt", "b1\n");
    repo.write("d/same.txt", "same\n");
    repo.write("gone.txt", "g\n");
    repo.write("staged.txt", "s\n");
    repo.commit_all();
    repo.write("a.txt", "a, changed\n");
    repo.write("d/b.txt", "b2\n");
    repo.remove("gone.txt");
    repo.write("staged.txt", "s, staged\n");
    repo.git("add staged.txt");
    repo.write("staged.txt", "s, staged, then changed\n");
    repo.write("new.txt", "n\n");
    repo.write("new.log", "l\n");
  }
  std::set<Record> expected(bool log_listed) const {
    std::set<Record> out = {{"a.txt", true, TreeChangeKind::Modified},
                            {"d/b.txt", true, TreeChangeKind::Modified},
                            {"gone.txt", true, TreeChangeKind::Deleted},
                            {"staged.txt", true, TreeChangeKind::Modified},
                            {"new.txt", false, TreeChangeKind::Added}};
    if (log_listed) out.emplace("new.log", false, TreeChangeKind::Added);
    return out;
  }
};

// Rules files that are not regular files are never opened, neither by the
// walk nor by libgit2's status run; the status is whole all the same.
TEST(WorktreeStatus, RulesFilesThatAreNotRegularFilesAreNeverOpened) {
  RulesFixture f;
  std::vector<std::filesystem::path> fifos;
  for (const char* name : {".gitignore", ".gitattributes", "d/.gitignore", "d/.gitattributes"}) {
    fifos.push_back(f.repo.root() / name);
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0644), 0);
  }
  test_support::OpenWatch watch({f.repo.root(), f.repo.root() / "d"});
  std::optional<GitResult<std::vector<ChangedFile>>> files;
  {
    test_support::FifoReleaser release(fifos);
    auto handle = f.repo.open();
    files = collect_changed_files(*handle);
  }
  for (const auto& opened : watch.opened())
    EXPECT_FALSE(std::count(fifos.begin(), fifos.end(), opened)) << opened << " was opened";
  ASSERT_TRUE(*files) << (*files).error().message();
  EXPECT_EQ(as_set(**files), f.expected(true));
  EXPECT_EQ((*files)->size(), f.expected(true).size()) << "a change was listed twice";
}

// Rules files this process may not read are left out: the status is whole.
TEST(WorktreeStatus, UnreadableRulesFilesAreLeftOut) {
  RulesFixture f;
  f.repo.write(".gitignore", "*.log\n");
  f.repo.write(".gitattributes", "*.txt text\n");
  f.repo.write("d/.gitignore", "*.tmp\n");
  testing::sh("chmod -R a+rX " + testing::shell_quote(f.repo.root().string()) + " && chown -R 65534:65534 " +
              testing::shell_quote(f.repo.root().string()));
  for (const char* name : {".gitignore", ".gitattributes", "d/.gitignore"})
    std::filesystem::permissions(f.repo.root() / name, std::filesystem::perms::none);
  // The check runs as another user: permissions do not bind this one.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // Configuration that user may read: none.
    const std::string home = f.repo.root().string() + "/.git/no-home";
    ::setenv("HOME", home.c_str(), 1);
    for (auto level : {GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_SYSTEM})
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, home.c_str());
    // The walk warns from threads of its own.
    auto capture = std::make_shared<test_support::LogCapture>();
    if (!base::log::set_global_default(capture)) ::_exit(3);
    std::string out;
    auto handle = open_repository(f.repo.root(), RepoFiles::All);
    if (!handle) {
      out = "open: " + handle.error().message();
    } else if (auto files = collect_changed_files(**handle); !files) {
      out = "status: " + files.error().message();
    } else {
      for (const auto& c : *files) out += c.path + (c.tracked ? " tracked" : " untracked") + "\n";
    }
    // The ignore files left out are named in warnings.
    for (const char* name : {"/.gitignore", "/d/.gitignore"}) {
      bool named = false;
      for (const auto& event : capture->events()) {
        if (event.level != base::log::Level::Warn) continue;
        for (const auto& [field, value] : event.fields)
          named = named || value.find(f.repo.root().string() + name) != std::string::npos;
      }
      if (!named) out += std::string("no warning names ") + name + "\n";
    }
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::set<std::string> untracked;
  std::set<std::string> tracked;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    if (line.ends_with(" untracked")) untracked.insert(line.substr(0, line.size() - 10));
    else if (line.ends_with(" tracked")) tracked.insert(line.substr(0, line.size() - 8));
    else ADD_FAILURE() << line;
  }
  // The unreadable .gitignore's "*.log" does not apply; no change is
  // missed (a file whose status alone changed may be listed too).
  EXPECT_EQ(untracked, (std::set<std::string>{".gitattributes", ".gitignore", "d/.gitignore", "new.log", "new.txt"}));
  EXPECT_TRUE(tracked.contains("a.txt") && tracked.contains("d/b.txt")) << out;
}

}  // namespace
}  // namespace varno::git
