#include <gtest/gtest.h>

#include <set>

#include "base/log_dispatch.hpp"
#include "snapvault/git_dir/config_sanitize.hpp"
#include "snapvault/git_dir/enumerate.hpp"
#include "test_support.hpp"

namespace snapvault {
namespace {

using namespace git_dir::enumerate;
using test::CapturingDispatcher;
using test::quote;
using test::ScratchDir;
using test::sh;

std::set<std::string> paths_of(const std::vector<GitDirEntry>& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) out.insert(e.path.bytes());
  return out;
}

constexpr const char* kGit = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main ";

std::filesystem::path make_repo(const std::filesystem::path& dir) {
  EXPECT_EQ(sh(std::string("mkdir -p ") + quote(dir.string()) + " && cd " + quote(dir.string()) + " && " + kGit +
               "init -q && echo base > f && git add f && " + kGit + "commit -qm base")
                .status,
            0);
  return dir;
}

TEST(GitDirCapture, SelectedFilesAndNamespaceFilter) {
  ScratchDir scratch;
  const auto root = make_repo(scratch.path() / "w");
  const auto git = root / ".git";
  std::filesystem::create_directories(git / "refs/dorvil/snapshots");
  test::write_file(git / "refs/dorvil/snapshots/head", "x\n");
  test::write_file(git / "refs/dorvilx", "x\n");
  std::filesystem::create_directories(git / "logs/refs/dorvil");
  test::write_file(git / "logs/refs/dorvil/x", "x\n");
  std::filesystem::create_directories(git / "logs/refs/remotes/origin");
  test::write_file(git / "logs/refs/remotes/origin/HEAD", "x\n");
  std::filesystem::create_directories(git / "rebase-merge/dorvil");
  test::write_file(git / "rebase-merge/dorvil/x", "x\n");
  std::filesystem::create_directories(git / "sequencer");
  test::write_file(git / "info/attributes", "x\n");
  test::write_file(git / std::string("refs/heads/bad\xff"), "x\n");
  std::filesystem::create_directory_symlink(git / "refs", git / "refs/heads/loop");
  const auto entries = enumerate_git_dir(root);
  const auto got = paths_of(entries);
  for (const char* want : {".git/HEAD", ".git/config", ".git/logs/HEAD", ".git/info/exclude", ".git/refs/heads/main",
                           ".git/refs/dorvilx", ".git/logs/refs/remotes/origin/HEAD", ".git/logs/refs/heads/main",
                           ".git/rebase-merge/dorvil/x"})
    EXPECT_TRUE(got.contains(want)) << want;
  for (const char* unwanted : {".git/refs/dorvil/snapshots/head", ".git/logs/refs/dorvil/x", ".git/info/attributes",
                               ".git/index", ".git/description"})
    EXPECT_FALSE(got.contains(unwanted)) << unwanted;
  for (const auto& p : got) EXPECT_EQ(p.find("loop"), std::string::npos) << p;
  EXPECT_EQ(entries[0].path.bytes(), ".git/HEAD");  // single files first, in list order
  struct stat st {};
  ::lstat((git / "HEAD").c_str(), &st);
  EXPECT_EQ(entries[0].stat.ino, static_cast<std::uint32_t>(st.st_ino));
  EXPECT_EQ(entries[0].stat.size, static_cast<std::uint32_t>(st.st_size));
}

TEST(GitDirCapture, GitFileSymlinkAndReftable) {
  ScratchDir scratch;
  const auto root = make_repo(scratch.path() / "w");
  EXPECT_TRUE(enumerate_git_dir(scratch.path() / "none").empty());
  ASSERT_EQ(sh("cd " + quote(root.string()) + " && git worktree add -q ../linked").status, 0);
  const auto linked = enumerate_git_dir(scratch.path() / "linked");
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].path.bytes(), ".git");
  std::filesystem::create_directories(scratch.path() / "l");
  std::filesystem::create_directory_symlink(root / ".git", scratch.path() / "l" / ".git");
  EXPECT_TRUE(enumerate_git_dir(scratch.path() / "l").empty());

  std::filesystem::create_directory(root / ".git" / "reftable");
  auto capture = std::make_shared<CapturingDispatcher>("snapvault::git_dir::enumerate");
  base::log::DefaultGuard guard(capture);
  EXPECT_TRUE(enumerate_git_dir(root).empty());
  ASSERT_EQ(capture->events().size(), 1u);
  EXPECT_EQ(capture->events()[0].message, "git-dir: reftable backend detected; skipping capture");
}

TEST(GitDirCapture, UnreadableDirectoryIsSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  ScratchDir scratch;
  const auto root = make_repo(scratch.path() / "w");
  std::filesystem::create_directories(root / ".git/refs/locked");
  std::filesystem::permissions(root / ".git/refs/locked", std::filesystem::perms::none);
  auto capture = std::make_shared<CapturingDispatcher>("snapvault::git_dir::enumerate");
  base::log::DefaultGuard guard(capture);
  const auto got = paths_of(enumerate_git_dir(root));
  std::filesystem::permissions(root / ".git/refs/locked", std::filesystem::perms::owner_all);
  EXPECT_TRUE(got.contains(".git/refs/heads/main"));
  ASSERT_EQ(capture->events().size(), 1u);
  EXPECT_EQ(capture->events()[0].message, "git-dir: read_dir failed; skipping");
}

// The repository states git leaves behind, captured without credentials.
TEST(GitDirCapture, RealStatesWithoutCredentials) {
  ScratchDir scratch;
  const auto root = make_repo(scratch.path() / "w");
  const std::string cd = "cd " + quote(root.string()) + " && ";
  auto run = [&](const std::string& cmd) { return sh(cd + cmd, true); };
  ASSERT_EQ(run(std::string(kGit) + "update-ref -m 'pull https://u:s3cr3t@h/r: Fast-forward' refs/heads/main HEAD")
                .status,
            0);
  ASSERT_EQ(run("git config remote.origin.url https://u:s3cr3t@h/r && git config credential.helper 's3cr3t'").status, 0);
  auto stored_content = [&](const std::vector<GitDirEntry>& entries) {
    std::string all;
    for (const auto& e : entries) {
      std::string content = test::read_file(root / e.path.bytes());
      if (e.path.bytes() == ".git/config" || e.path.bytes() == ".git/config.worktree")
        content = git_dir::config_sanitize::sanitize_config(content);
      else if (is_reflog_path(e.path.bytes()))
        content = redact_reflog_userinfo(content);
      all += content;
    }
    return all;
  };
  EXPECT_EQ(stored_content(enumerate_git_dir(root)).find("s3cr3t"), std::string::npos);

  // A merge conflict.
  ASSERT_EQ(run(std::string(kGit) + "checkout -qb other && echo o > f && " + kGit + "commit -qam o && " + kGit +
                "checkout -q main && echo m > f && " + kGit + "commit -qam m && " + kGit + "merge other >/dev/null; true")
                .status,
            0);
  auto got = paths_of(enumerate_git_dir(root));
  for (const char* want : {".git/MERGE_HEAD", ".git/MERGE_MSG", ".git/MERGE_MODE", ".git/ORIG_HEAD"})
    EXPECT_TRUE(got.contains(want)) << want;
  ASSERT_EQ(run(std::string(kGit) + "merge --abort").status, 0);

  // A cherry-pick sequence stopped on a conflict.
  ASSERT_EQ(run(std::string(kGit) + "cherry-pick other >/dev/null; true").status, 0);
  got = paths_of(enumerate_git_dir(root));
  EXPECT_TRUE(got.contains(".git/CHERRY_PICK_HEAD"));
  ASSERT_EQ(run(std::string(kGit) + "cherry-pick --abort").status, 0);

  // An interactive rebase stopped at an edit.
  ASSERT_EQ(run("echo 2 > g && git add g && " + std::string(kGit) + "commit -qm g && GIT_SEQUENCE_EDITOR='sed -i s/^pick/edit/' " +
                kGit + "rebase -q -i HEAD~1 >/dev/null 2>&1; true")
                .status,
            0);
  got = paths_of(enumerate_git_dir(root));
  EXPECT_TRUE(got.contains(".git/rebase-merge/git-rebase-todo") || got.contains(".git/rebase-merge/done"));
  ASSERT_EQ(run(std::string(kGit) + "rebase --abort").status, 0);
  EXPECT_EQ(stored_content(enumerate_git_dir(root)).find("s3cr3t"), std::string::npos);

  // A shallow clone.
  const auto shallow = scratch.path() / "shallow";
  ASSERT_EQ(sh("git clone -q --depth 1 file://" + root.string() + " " + quote(shallow.string()), true).status, 0);
  EXPECT_TRUE(paths_of(enumerate_git_dir(shallow)).contains(".git/shallow"));
}

TEST(GitDirCapture, ReflogRedaction) {
  EXPECT_EQ(redact_reflog_userinfo("a b 1 +0000\tpull https://u:p@h/r: x\npush ssh://git@h2 y\n"),
            "a b 1 +0000\tpull https://h/r: x\npush ssh://h2 y\n");
  EXPECT_EQ(redact_reflog_userinfo("https://h/a@b c://x@"), "https://h/a@b c://");
  EXPECT_EQ(redact_reflog_userinfo("no url @ here"), "no url @ here");
  EXPECT_TRUE(is_reflog_path(".git/logs/HEAD"));
  EXPECT_TRUE(is_reflog_path(".git/logs/refs/heads/main"));
  EXPECT_FALSE(is_reflog_path(".git/HEAD"));
}

}  // namespace
}  // namespace snapvault
