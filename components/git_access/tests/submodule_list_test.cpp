#include <gtest/gtest.h>

#include "test_support/git_fixture.hpp"
#include "git_access/submodule_list.hpp"

namespace varno::git {
namespace {

using testing::GitRepo;

constexpr const char* kKeep = "1111111111111111111111111111111111111111";
constexpr const char* kOther = "2222222222222222222222222222222222222222";
constexpr const char* kLast = "3333333333333333333333333333333333333333";

std::string gitmodules_entry(const std::string& name, const std::string& path) {
  return "[submodule \"" + name + "\"]\n\tpath = " + path + "\n\turl = https://example.invalid/" + name + "\n";
}

std::vector<std::string> paths_of(const std::vector<SubmoduleCommit>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.path);
  return out;
}

class Submodules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Declared order differs from path order on purpose.
    repo.write(".gitmodules", gitmodules_entry("z.last", "zz/last") + gitmodules_entry("keep", "vendor/keep") +
                                  gitmodules_entry("other", "vendor/other") +
                                  gitmodules_entry("uncommitted", "not/yet") +
                                  gitmodules_entry("plain", "plain_dir") + gitmodules_entry("abs", "/abs") +
                                  gitmodules_entry("escape", "../outside") +
                                  gitmodules_entry("dotted", "vendor/./keep") + "[submodule \"nopath\"]\n\turl = x\n");
    repo.write("plain_dir/file.txt", "not a submodule\n");
    repo.git("add -A");
    repo.add_gitlink("zz/last", kLast);
    repo.add_gitlink("vendor/keep", kKeep);
    repo.add_gitlink("vendor/other", kOther);
    repo.git("commit -q -m subs");
  }
  GitRepo repo;
};

TEST_F(Submodules, ListsCommittedGitlinksInDeclaredOrder) {
  auto handle = repo.open();
  auto list = list_submodules(*handle);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(paths_of(*list), (std::vector<std::string>{"zz/last", "vendor/keep", "vendor/other"}));
  EXPECT_EQ((*list)[0].commit_id.hex(), kLast);
  EXPECT_EQ((*list)[1].commit_id.hex(), kKeep);
  EXPECT_EQ((*list)[2].commit_id.hex(), kOther);
}

TEST_F(Submodules, FilterWhitelistVerdictLeavesASubmoduleOut) {
  // Stands in for a matcher of the lines "vendor/" and "!vendor/keep": the
  // last matching line decides; "vendor/" matches directories only.
  std::vector<std::string> asked;
  SubmodulePathFilter filter{".", true, [&](std::string_view path, bool is_dir) {
                               asked.emplace_back(path);
                               if (path == "vendor/keep") return PathVerdict::Whitelist;
                               if (path == "vendor" && is_dir) return PathVerdict::Ignore;
                               return PathVerdict::None;
                             }};
  auto handle = repo.open();
  auto list = list_submodules(*handle, &filter);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(paths_of(*list), (std::vector<std::string>{"zz/last", "vendor/other"}));
  for (const auto& path : asked) {
    EXPECT_FALSE(path.starts_with('/')) << "the filter was asked about an absolute path";
    EXPECT_EQ(path.find(".."), std::string::npos) << path;
  }

  // Relative to a filter rooted elsewhere: the root's bytes are removed first.
  SubmodulePathFilter rooted{"vendor", true, [](std::string_view path, bool) {
                               return path == "keep" ? PathVerdict::Whitelist : PathVerdict::None;
                             }};
  auto rooted_list = list_submodules(*handle, &rooted);
  ASSERT_TRUE(rooted_list);
  EXPECT_EQ(paths_of(*rooted_list), (std::vector<std::string>{"zz/last", "vendor/other"}));

  // A filter without patterns is not consulted.
  SubmodulePathFilter empty{".", false, [](std::string_view, bool) { return PathVerdict::Whitelist; }};
  auto all = list_submodules(*handle, &empty);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

TEST_F(Submodules, UnreadableConfigAndTruncatedIndexFail) {
  auto handle = repo.open();
  repo.write(".gitmodules", "[submodule \"broken\"\n\tpath = x\n");
  EXPECT_FALSE(list_submodules(*handle));
  repo.remove(".gitmodules");
  repo.write(".git/index", std::string(10, '\0'));
  auto truncated = list_submodules(*handle);
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error().message().find("is truncated (10 bytes, minimum 32)"), std::string::npos);
}

TEST(SubmoduleList, NoGitmodulesOrUnbornHeadGiveNothing) {
  GitRepo plain;
  plain.write("a.txt", "a\n");
  plain.commit_all();
  auto handle = plain.open();
  auto none = list_submodules(*handle);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  GitRepo unborn;
  unborn.write(".gitmodules", gitmodules_entry("s", "s"));
  unborn.add_gitlink("s", kKeep);
  auto unborn_handle = unborn.open();
  auto empty = list_submodules(*unborn_handle);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace varno::git
