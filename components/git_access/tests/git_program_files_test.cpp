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

std::string check_reads(base::rt::Runtime& rt, const fs::path& dir, GitReads reads) {
  auto outcome = rt.spawn([dir, reads] { return check_before_git(dir, reads); }).wait();
  if (!outcome) return "task: " + outcome.error().message();
  return *outcome ? std::string() : outcome->error().message();
}

void make_fifo(const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::remove(at);
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
}

// The worktree's ignore and attribute files are those of the directories
// git enters: its ignore rules leave some out, and a link is never read. A
// wide worktree is listed on several threads, with the same answers.
class WorktreeFiles : public ::testing::TestWithParam<bool> {};

TEST_P(WorktreeFiles, OfTheDirectoriesGitEnters) {
  auto rt = base::rt::Runtime::build({.worker_threads = 1, .max_blocking_threads = 1}).value();
  GitRepo repo;
  repo.write(".gitignore", "build/\nwide/d07/\n");
  repo.write("src/deep/a.txt", "a\n");
  repo.write("build/out.txt", "o\n");
  if (GetParam()) {
    for (int i = 0; i < 64; ++i) repo.write("wide/d" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "/e/f.txt", "f\n");
  }
  repo.commit_all();
  const fs::path root = fs::canonical(repo.root());
  GitReads attributes;
  attributes.attributes = true;
  GitReads untracked;
  untracked.untracked = true;

  struct Case {
    const char* file;
    bool fifo;              // else a link to /dev/zero
    bool attributes_fail;
    bool untracked_fail;
  };
  const Case cases[] = {
      {"src/deep/.gitattributes", true, true, false},
      {"src/deep/.gitignore", true, false, true},
      {".gitignore", true, false, true},
      {"src/deep/.gitattributes", false, false, false},
      {"src/.gitignore", false, false, false},
      {"build/.gitignore", true, false, false},  // in an ignored directory: never read
      {".git/.gitignore", true, false, false},
  };
  const Case wide_cases[] = {
      {"wide/d63/e/.gitattributes", true, true, false},
      {"wide/d31/e/.gitignore", false, false, false},
      {"wide/d40/e/.gitignore", true, false, true},
      {"wide/d07/e/.gitignore", true, false, false},  // ignored
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (GetParam()) all.insert(all.end(), std::begin(wide_cases), std::end(wide_cases));
  for (const Case& c : all) {
    SCOPED_TRACE(std::string(c.file) + (c.fifo ? " FIFO" : " link"));
    const fs::path planted = root / c.file;
    const bool had = fs::exists(planted);
    const std::string saved = had ? test_support::read_file(planted) : "";
    if (c.fifo) {
      make_fifo(planted);
    } else {
      fs::remove(planted);
      fs::create_symlink("/dev/zero", planted);
    }
    const std::string refused = "not a regular file: " + planted.string();
    EXPECT_EQ(check_reads(*rt, GetParam() ? root : root / "src", attributes), c.attributes_fail ? refused : "");
    EXPECT_EQ(check_reads(*rt, root, untracked), c.untracked_fail ? refused : "");
    fs::remove(planted);
    if (had) repo.write(c.file, saved);
  }
}

INSTANTIATE_TEST_SUITE_P(GitProgramFiles, WorktreeFiles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wide" : "Narrow"; });

// git reads the attributes of a tracked file inside an ignored directory (one
// added with "git add -f") from every directory on its way, and compares a
// submodule whose gitlink sits at an ignored path: those are checked, the
// rest of what the ignore rules leave out is not. The worktree is wide
// enough to be listed on several threads.
TEST(GitProgramFiles, IgnoredDirectoriesOnTheWayToTrackedPaths) {
  auto rt = base::rt::Runtime::build({.worker_threads = 1, .max_blocking_threads = 1}).value();
  GitRepo inner;
  inner.write("s.txt", "s\n");
  inner.commit_all();
  GitRepo repo;
  repo.write(".gitignore", "ign/\nlone/\nwide/d40/\nmany/\n");
  for (int i = 0; i < 64; ++i) repo.write("wide/d" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "/e/f.txt", "f\n");
  repo.write("ign/deep/t.txt", "t\n");
  repo.write("ign/other/u.txt", "u\n");
  repo.write("lone/v.txt", "v\n");
  repo.write("wide/d40/e/g/t.txt", "t\n");
  repo.commit_all();
  repo.git("add -f ign/deep/t.txt wide/d40/e/g/t.txt");
  repo.git("-c protocol.file.allow=always submodule add -q -f " + testing::shell_quote(inner.root().string()) +
           " ign/mod");
  repo.commit_all();
  ASSERT_EQ(repo.git("ls-files -s ign/mod").substr(0, 6), "160000");
  const fs::path root = fs::canonical(repo.root());

  GitReads attributes;
  attributes.attributes = true;
  struct Case {
    const char* file;
    const char* tracked;  // the path whose attributes git reads from it; none when git never reads it
  };
  const Case cases[] = {
      {"ign/.gitattributes", "ign/deep/t.txt"},
      {"ign/deep/.gitattributes", "ign/deep/t.txt"},
      {"wide/d40/e/.gitattributes", "wide/d40/e/g/t.txt"},
      {"wide/d40/e/g/.gitattributes", "wide/d40/e/g/t.txt"},
      {"ign/other/.gitattributes", nullptr},
      {"lone/.gitattributes", nullptr},
      {"wide/d40/x/.gitattributes", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path planted = root / c.file;
    if (c.tracked != nullptr) {
      // git itself reads the file for the tracked path below it.
      repo.write(c.file, "t.txt marker=here\n");
      EXPECT_EQ(repo.git(std::string("check-attr marker -- ") + c.tracked), std::string(c.tracked) + ": marker: here\n");
    }
    make_fifo(planted);
    EXPECT_EQ(check_reads(*rt, root, attributes), c.tracked != nullptr ? "not a regular file: " + planted.string() : "");
    fs::remove(planted);
  }
  EXPECT_EQ(check_reads(*rt, root, attributes), "");

  // More ignored directories than are listed before the index is read: the
  // rest are entered on the way to tracked paths only, with the same answers.
  for (int i = 0; i < 4200; ++i) fs::create_directories(root / ("many/d" + std::to_string(i)) / "e");
  repo.write("many/d2100/e/t.txt", "t\n");
  repo.git("add -f many/d2100/e/t.txt");
  for (const Case& c : {Case{"many/d2100/e/.gitattributes", "many/d2100/e/t.txt"},
                        Case{"many/d1/e/.gitattributes", nullptr}}) {
    SCOPED_TRACE(c.file);
    const fs::path planted = root / c.file;
    make_fifo(planted);
    EXPECT_EQ(check_reads(*rt, root, attributes), c.tracked != nullptr ? "not a regular file: " + planted.string() : "");
    fs::remove(planted);
  }

  const fs::path sub_head = root / ".git/modules/ign/mod/HEAD";
  make_fifo(sub_head);
  GitReads submodules;
  submodules.files = RepoFiles::Open | RepoFiles::Head;
  submodules.submodules = true;
  EXPECT_EQ(check_reads(*rt, root, submodules), "not a regular file: " + sub_head.string());
}

// A repository nested in the worktree (a submodule) is checked with the
// same reads when the command compares submodules, and only then; "git log"
// reads every ref when the configuration decorates its commits.
TEST(GitProgramFiles, SubmodulesAndDecoratedLogs) {
  auto rt = base::rt::Runtime::build({.worker_threads = 1, .max_blocking_threads = 1}).value();
  GitRepo inner;
  inner.write("s.txt", "s\n");
  inner.commit_all();
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  repo.git("-c protocol.file.allow=always submodule add -q " + testing::shell_quote(inner.root().string()) + " mod");
  repo.commit_all();
  repo.git("branch other");
  const fs::path root = fs::canonical(repo.root());
  const fs::path sub_head = root / ".git/modules/mod/HEAD";
  make_fifo(sub_head);
  GitReads reads;
  reads.files = RepoFiles::Open | RepoFiles::Head;
  EXPECT_EQ(check_reads(*rt, root, reads), "");
  reads.submodules = true;
  EXPECT_EQ(check_reads(*rt, root, reads), "not a regular file: " + sub_head.string());
  fs::remove(sub_head);
  repo.write(".git/modules/mod/HEAD", "ref: refs/heads/master\n");

  const fs::path other = root / ".git/refs/heads/other";
  make_fifo(other);
  GitReads log;
  log.files = RepoFiles::Open | RepoFiles::Head;
  log.revisions = {"HEAD"};
  log.log = true;
  EXPECT_EQ(check_reads(*rt, root, log), "");
  for (const char* decorate : {"true", "short", "full"}) {
    repo.git(std::string("config log.decorate ") + decorate);
    EXPECT_EQ(check_reads(*rt, root, log), "not a regular file: " + other.string()) << decorate;
  }
  repo.git("config log.decorate auto");
  EXPECT_EQ(check_reads(*rt, root, log), "");
}

TEST(GitProgramFiles, EveryCommandRunsWithoutTheFileSystemMonitor) {
  EXPECT_EQ(git_program_args({"diff", "HEAD"}), (std::vector<std::string>{"-c", "core.fsmonitor=false", "diff", "HEAD"}));
}

}  // namespace
}  // namespace varno::git
