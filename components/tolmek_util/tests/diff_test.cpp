#include "tolmek_util/diff.hpp"

#include "test_support.hpp"

namespace tolmek_util::diff {
namespace {

using namespace tolmek_test;

// origin: c1 (root) - c2 on main, c1 - c3 on feature, annotated tag v2 on c2.
class RevisionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sh(dir.path(),
       "git init -q -b main origin && cd origin\n"
       "echo 1 > f && git add f && git commit -qm c1\n"
       "echo 2 > f && git commit -qam c2 && git tag -a v2 -m v2\n"
       "git checkout -q -b feature HEAD~1 && echo 3 > g && git add g && git commit -qm c3 && git checkout -q main\n");
    origin = dir / "origin";
  }

  std::string rev(const fs::path& repo, const std::string& what) {
    return trimmed(sh(repo, "git rev-parse " + what));
  }

  TempDir dir;
  fs::path origin;
};

std::expected<std::optional<std::string>, Error> merge_base(const fs::path& repo, std::optional<std::string> base,
                                                            std::string head) {
  return run([=] { return merge_base_with_default_branch(repo, base, head); });
}

std::expected<std::pair<std::string, std::string>, Error> single(const fs::path& repo, std::string commit) {
  return run([=] { return resolve_single_commit_range(repo, commit); });
}

TEST_F(RevisionFixture, DefaultBranchSearch) {
  // No origin, local main.
  EXPECT_EQ(merge_base(origin, std::nullopt, "feature").value(), rev(origin, "$(git merge-base main feature)"));
  EXPECT_EQ(run([&] { return find_default_branch(origin); }).value(), "main");
  // A given base is used as it is.
  EXPECT_EQ(merge_base(origin, "feature", "main").value(), rev(origin, "$(git merge-base feature main)"));

  // origin/HEAD points at trunk: the candidates are not tried.
  sh(dir.path(),
     "git clone -q origin clone && cd clone && git branch -q -r\n"
     "git update-ref refs/remotes/origin/trunk origin/feature\n"
     "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/trunk\n");
  const fs::path clone = dir / "clone";
  EXPECT_EQ(run([&] { return find_default_branch(clone); }).value(), "origin/trunk");
  EXPECT_EQ(merge_base(clone, std::nullopt, "HEAD").value(), rev(clone, "$(git merge-base origin/trunk HEAD)"));

  // Nothing found: absent, no error.
  sh(dir.path(), "git init -q -b dev lonely && cd lonely && git commit -q --allow-empty -m x");
  auto none = merge_base(dir / "lonely", std::nullopt, "HEAD");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(RevisionFixture, ShallowMergeBaseFallback) {
  // c2 is a shallow boundary; feature was fetched two deep, so c1 is present.
  sh(dir.path(),
     "git clone -q --depth 1 --branch main file://$PWD/origin shallow\n"
     "git -C shallow fetch -q --depth 2 origin feature:refs/remotes/origin/feature\n"
     "git clone -q --bare --depth 1 --branch main file://$PWD/origin bare.git\n"
     "git -C bare.git fetch -q --depth 2 origin feature:feature\n"
     "git -C shallow worktree add -q ../linked HEAD\n"
     "mkdir tmp\n");
  const std::string expected = rev(origin, "$(git merge-base main feature)");
  // git itself cannot see across the boundary.
  EXPECT_EQ(sh(dir / "shallow", "git merge-base HEAD origin/feature || echo exit $?"), "exit 1\n");

  std::optional<EnvOverride> tmpdir(std::in_place, "TMPDIR", (dir / "tmp").string());
  // The temporary repository has no refs: the fallback works on ids.
  const std::string c2 = rev(origin, "main"), c3 = rev(origin, "feature");
  auto working_tree = merge_base(dir / "shallow", c3, c2);
  auto bare = merge_base(dir / "bare.git", c3, c2);
  auto linked = merge_base(dir / "linked", c3, c2);
  tmpdir.reset();

  ASSERT_TRUE(working_tree.has_value()) << working_tree.error().chain();
  ASSERT_TRUE(bare.has_value()) << bare.error().chain();
  EXPECT_EQ(working_tree.value(), expected);
  EXPECT_EQ(bare.value(), expected);
  // A linked worktree's .git is a file: not recognised, the exit-1 error stays.
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(error_is_exit_1(linked.error())) << linked.error().message();
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_EQ(shallow_object_store(dir / "shallow"), dir / "shallow" / ".git" / "objects");
  EXPECT_EQ(shallow_object_store(dir / "bare.git"), dir / "bare.git" / "objects");
  EXPECT_EQ(shallow_object_store(origin), std::nullopt);

  // Unrelated histories in a complete repository: git's exit-1 error.
  sh(origin, "git checkout -q --orphan other && git commit -q --allow-empty -m o && git checkout -q main");
  auto unrelated = merge_base(origin, "other", "main");
  ASSERT_FALSE(unrelated.has_value());
  EXPECT_EQ(unrelated.error().message(), "Error when executing 'git' (exit 1): ");
}

TEST_F(RevisionFixture, SingleCommitRanges) {
  const std::string c1 = rev(origin, "main~1"), c2 = rev(origin, "main"), c3 = rev(origin, "feature");
  EXPECT_EQ(single(origin, "main").value(), std::pair(c1, c2));
  EXPECT_EQ(single(origin, "v2").value(), std::pair(c1, c2));
  EXPECT_EQ(single(origin, c1).value(), std::pair(std::string("4b825dc642cb6eb9a060e54bf8d69288fbee4904"), c1));
  for (std::string bad : {"main^{tree}", "no-such-rev", "main:f"}) {
    auto r = single(origin, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "'" + bad + "' does not resolve to a commit");
  }

  sh(dir.path(),
     "git clone -q --depth 1 --branch main file://$PWD/origin cut\n"
     "git clone -q --depth 1 --branch main file://$PWD/origin grafted\n"
     "git -C grafted fetch -q --depth 2 origin feature:refs/remotes/origin/feature\n");
  // Boundary whose parent object is present: the listed parent.
  EXPECT_EQ(single(dir / "grafted", "HEAD").value(), std::pair(c1, c2));
  // Boundary whose parent is missing.
  auto cut = single(dir / "cut", "HEAD");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "the parent of commit '" + c2 +
                                       "' is not available locally (shallow clone); fetch more history to review "
                                       "this commit");

  // A merge at a shallow boundary: only its first parent counts, even when
  // the second is present.
  sh(dir.path(),
     "git -C origin checkout -q -b merged main && git -C origin merge -q --no-ff -m m feature\n"
     "git clone -q --depth 1 --branch merged file://$PWD/origin merge-cut\n"
     "git -C merge-cut fetch -q --depth 1 origin feature:refs/remotes/origin/feature\n");
  const std::string m = rev(origin, "merged");
  EXPECT_EQ(rev(dir / "merge-cut", "origin/feature"), c3);
  auto merge = single(dir / "merge-cut", "HEAD");
  ASSERT_FALSE(merge.has_value());
  EXPECT_TRUE(merge.error().message().starts_with("the parent of commit '" + m + "'")) << merge.error().message();

  // Root commit of a SHA-256 repository: its own empty tree.
  sh(dir.path(), "git init -q --object-format=sha256 s256 && cd s256 && git commit -q --allow-empty -m r");
  auto root = single(dir / "s256", "HEAD").value();
  EXPECT_EQ(root.first, "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321");
  EXPECT_EQ(root.second, rev(dir / "s256", "HEAD"));
}

}  // namespace
}  // namespace tolmek_util::diff
