#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "test_support/git_fixture.hpp"
#include "git_access/tree_diff.hpp"

namespace varno::git {
namespace {

using testing::GitRepo;
using Record = std::tuple<std::string, TreeChangeKind, std::string>;  // path, kind, blob hex or ""

bool regular(unsigned mode) { return (mode & 0170000) == 0100000; }

bool valid_utf8_for_test(const std::string& s) {
  // Enough for the fixture: its only non-UTF-8 name holds 0xff.
  return s.find('\xff') == std::string::npos;
}

// `git diff-tree -r --no-renames` mapped the way the index uses a diff:
// regular files only, type changes to a regular file count as modified.
std::set<Record> git_diff(const GitRepo& repo, const Oid& from, const Oid& to) {
  std::set<Record> out;
  const auto fields = testing::split_nul(repo.git("diff-tree -r -z --no-renames " + from.hex() + " " + to.hex()));
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string& meta = fields[i];  // :oldmode newmode oldsha newsha status
    const std::string& path = fields[i + 1];
    const unsigned old_mode = std::stoul(meta.substr(1, 6), nullptr, 8);
    const unsigned new_mode = std::stoul(meta.substr(8, 6), nullptr, 8);
    const std::string new_sha = meta.substr(56, 40);
    const char status = meta[97];
    if (!valid_utf8_for_test(path)) continue;
    if (status == 'A' && regular(new_mode)) out.emplace(path, TreeChangeKind::Added, new_sha);
    if (status == 'D' && regular(old_mode)) out.emplace(path, TreeChangeKind::Deleted, "");
    if ((status == 'M' || status == 'T') && regular(new_mode)) out.emplace(path, TreeChangeKind::Modified, new_sha);
  }
  return out;
}

std::set<Record> as_set(const std::vector<TreeChange>& changes) {
  std::set<Record> out;
  for (const auto& c : changes) out.emplace(c.path, c.kind, c.blob_id ? c.blob_id->hex() : "");
  return out;
}

std::size_t index_of(const std::vector<TreeChange>& changes, const std::string& path, TreeChangeKind kind) {
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (changes[i].path == path && changes[i].kind == kind) return i;
  ADD_FAILURE() << "no " << to_string(kind) << " record for " << path;
  return changes.size();
}

class TreeDiffFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a/x.txt", "moved\n");
    repo.write("z.txt", "z1\n");
    repo.write("a/b.txt", "b1\n");
    repo.write("mode.sh", "echo\n");
    repo.write("to_link.txt", "becomes a link\n");
    repo.symlink("z.txt", "from_link");
    repo.write("to_sub.txt", "becomes a submodule\n");
    repo.write("d/f.txt", "dir becomes file\n");
    repo.write("e", "file becomes dir\n");
    repo.write("gone.txt", "deleted\n");
    repo.write(std::string("n\xff.txt"), "latin1 v1\n");
    repo.write("same/keep.txt", "unchanged\n");
    old_commit = repo.commit_all("old");

    repo.remove("a/x.txt");
    repo.write("b/x.txt", "moved\n");
    repo.write("z.txt", "z2\n");
    repo.write("a/b.txt", "b2\n");
    std::filesystem::permissions(repo.root() / "mode.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    repo.remove("to_link.txt");
    repo.symlink("z.txt", "to_link.txt");
    repo.remove("from_link");
    repo.write("from_link", "now a file\n");
    repo.remove("to_sub.txt");
    repo.remove("d");
    repo.write("d", "file now\n");
    repo.remove("e");
    repo.write("e/inner.txt", "dir now\n");
    repo.remove("gone.txt");
    repo.write(std::string("n\xff.txt"), "latin1 v2\n");
    repo.write("new/deep/er/file.txt", "deep\n");
    repo.write("new/top.txt", "shallow\n");
    repo.git("add -A");
    repo.add_gitlink("to_sub.txt", "1111111111111111111111111111111111111111");
    repo.git("commit -q -m new");
    new_commit = repo.head();
  }

  GitRepo repo;
  Oid old_commit, new_commit;
};

TEST_F(TreeDiffFixture, EqualsGitDiffTreeWithoutRenames) {
  auto handle = repo.open();
  for (const auto& [from, to] : {std::pair{old_commit, new_commit}, std::pair{new_commit, old_commit}}) {
    auto changes = diff_trees(*handle, from, to);
    ASSERT_TRUE(changes) << changes.error().message();
    const auto expected = git_diff(repo, from, to);
    EXPECT_GE(expected.size(), 10u);
    EXPECT_EQ(as_set(*changes), expected);
    EXPECT_EQ(as_set(*changes).size(), changes->size()) << "duplicate records";
  }
}

TEST_F(TreeDiffFixture, ReportsBreadthFirst) {
  auto handle = repo.open();
  auto changes = diff_trees(*handle, old_commit, new_commit);
  ASSERT_TRUE(changes);
  const auto depth = [](const TreeChange& c) { return std::count(c.path.begin(), c.path.end(), '/'); };
  EXPECT_TRUE(std::is_sorted(changes->begin(), changes->end(),
                             [&](const auto& a, const auto& b) { return depth(a) < depth(b); }));
  using K = TreeChangeKind;
  EXPECT_LT(index_of(*changes, "z.txt", K::Modified), index_of(*changes, "a/b.txt", K::Modified));
  EXPECT_LT(index_of(*changes, "d", K::Added), index_of(*changes, "d/f.txt", K::Deleted));
  EXPECT_LT(index_of(*changes, "a/x.txt", K::Deleted), index_of(*changes, "b/x.txt", K::Added));
  EXPECT_LT(index_of(*changes, "new/top.txt", K::Added), index_of(*changes, "new/deep/er/file.txt", K::Added));
  // A pure mode change keeps its blob.
  const auto& mode = (*changes)[index_of(*changes, "mode.sh", K::Modified)];
  EXPECT_EQ(mode.blob_id, repo.rev(old_commit.hex() + ":mode.sh"));
  // Replaced by a link or a submodule: nothing; a link replaced by a file: modified.
  for (const auto& c : *changes) EXPECT_TRUE(c.path != "to_link.txt" && c.path != "to_sub.txt") << c.path;
  index_of(*changes, "from_link", K::Modified);
  // Deletions carry no blob.
  for (const auto& c : *changes) EXPECT_EQ(c.blob_id.has_value(), c.kind != K::Deleted) << c.path;
}

TEST_F(TreeDiffFixture, SameTreeAndFailures) {
  auto handle = repo.open();
  repo.git("commit -q --allow-empty -m again");
  auto same = diff_trees(*handle, new_commit, repo.head());
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());

  EXPECT_FALSE(diff_trees(*handle, old_commit, repo.rev("HEAD^{tree}")));
  auto missing = diff_trees(*handle, *Oid::from_hex("3333333333333333333333333333333333333333"), new_commit);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());

  // A subtree object missing half-way: an error, never a partial list.
  const std::string hex = repo.rev(new_commit.hex() + ":new/deep").hex();
  std::filesystem::remove(repo.root() / ".git/objects" / hex.substr(0, 2) / hex.substr(2));
  auto broken = diff_trees(*handle, old_commit, new_commit);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is_not_found());
}

}  // namespace
}  // namespace varno::git
