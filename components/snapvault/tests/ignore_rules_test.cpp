#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "snapvault/ignore/stack.hpp"
#include "snapvault/ignore/walk.hpp"
#include "test_support.hpp"

namespace snapvault {
namespace {

using test::ScratchDir;
using test::sh;
namespace fs = std::filesystem;

TEST(IgnoreConfigHash, Fingerprints) {
  EXPECT_EQ(ignore::BUILTIN_IGNORE_PATTERNS.size(), 678u);
  EXPECT_TRUE(ignore::BUILTIN_IGNORE_PATTERNS.ends_with(".dorvil/keys\n"));
  EXPECT_EQ(ignore::ignore_config_hash({{}, false}), "35e6e5d2f69a938a");
  EXPECT_EQ(ignore::ignore_config_hash({{}, true}), "aff823bd3d24abf7");
  // The patterns are fed one line each: a, b and "a\nb" are the same input.
  EXPECT_EQ(ignore::ignore_config_hash({{"a", "b"}, true}), ignore::ignore_config_hash({{"a\nb"}, true}));
  // A pattern the walker skips still counts.
  EXPECT_NE(ignore::ignore_config_hash({{"a", "[z-a]"}, true}), ignore::ignore_config_hash({{"a"}, true}));
}

TEST(IgnoreRules, InvalidExtraPatternIsSkippedWithAWarning) {
  ScratchDir scratch;
  auto capture = std::make_shared<test::CapturingDispatcher>("snapvault::ignore::walk");
  base::log::DefaultGuard guard(capture);
  const auto node = ignore::walk::build_root_matcher(scratch.path(), {{"***/[", "*.log"}, false});
  EXPECT_TRUE(ignore::walk::is_ignored(node, (scratch.path() / "x.log").string(), false));
  bool warned = false;
  for (const auto& e : capture->events()) warned |= e.message.starts_with("Skipping invalid extra ignore pattern ***/[: ");
  EXPECT_TRUE(warned);
}

void touch(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  test::write_file(p, content);
}

// Paths below `root` that git reports ignored, given the built-in list and
// `extras` as the excludes file.
std::set<std::string> git_ignored(const fs::path& root, const std::vector<std::string>& paths,
                                  const std::vector<std::string>& extras, const fs::path& scratch) {
  std::string excludes(ignore::BUILTIN_IGNORE_PATTERNS);
  for (const auto& e : extras) excludes += e + "\n";
  const fs::path excludes_file = scratch / "excludes";
  test::write_file(excludes_file, excludes);
  std::string input;
  for (const auto& p : paths) input += p + "\n";
  test::write_file(scratch / "paths", input);
  auto r = sh("cd " + test::quote(root.string()) + " && git -c core.excludesFile=" + test::quote(excludes_file.string()) +
              " check-ignore --no-index --stdin < " + test::quote((scratch / "paths").string()));
  std::set<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

std::set<std::string> stack_ignored(const fs::path& root, const SnapshotIgnoreConfig& config,
                                    const std::vector<std::string>& paths) {
  IgnoreContext context{root, config, ignore::walk::build_root_matcher(root, config)};
  IgnoreStack stack(context);
  std::set<std::string> out;
  for (const auto& p : paths)
    if (stack.probe(p).kind == PathProbe::Kind::Ignored) out.insert(p);
  return out;
}

const std::vector<std::string> kFiles = {
    ".env.local", "sub/.env", "node_modules/pkg/index.js", "sub/deep/node_modules/a.js", "lib/node_modules",
    ".eslintrc", "a.bak", "x/y.tmp", "keep.txt", "app.log", "keep.log", "secret/key.txt", "sub/gen/a.gen",
    "sub/b.gen", "sub/b.txt", "build/out.o", "sub/build/x", "doc.parent", "sub/important.parent", "tar.Z",
    "a.tar.Z", ".hidden/file"};

TEST(IgnoreRules, DorvilignoreAgreesWithGitWhenGitIgnoresAreOff) {
  ScratchDir scratch;
  const fs::path ours = scratch.path() / "ours";
  const fs::path theirs = scratch.path() / "theirs";
  for (const fs::path& root : {ours, theirs}) {
    for (const auto& f : kFiles) touch(root / f);
  }
  // Ours: .dorvilignore files apply, a .gitignore does not.
  touch(ours / ".dorvilignore", "secret/\n*.txt\n!keep.txt\n");
  touch(ours / "sub" / ".dorvilignore", "*.gen\n");
  touch(ours / ".gitignore", "*.parent\n");
  // Git sees the same rules as .gitignore files.
  touch(theirs / ".gitignore", "secret/\n*.txt\n!keep.txt\n");
  touch(theirs / "sub" / ".gitignore", "*.gen\n");
  ASSERT_EQ(sh("git init -q " + test::quote(theirs.string())).status, 0);
  const std::vector<std::string> extras = {"*.log", "!keep.log"};
  const auto expected = git_ignored(theirs, kFiles, extras, scratch.path());
  EXPECT_TRUE(expected.contains("node_modules/pkg/index.js"));
  EXPECT_FALSE(expected.contains("lib/node_modules"));
  EXPECT_EQ(stack_ignored(ours, {extras, false}, kFiles), expected);
}

TEST(IgnoreRules, GitIgnoresIncludingAParentDirectoryAgreeWithGit) {
  ScratchDir scratch;
  ::setenv("HOME", scratch.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch.path() / "xdg").c_str(), 1);
  const fs::path repo = scratch.path() / "repo";
  const fs::path root = repo / "root";
  for (const auto& f : kFiles) touch(root / f);
  touch(repo / ".gitignore", "*.parent\n");
  touch(root / ".gitignore", "build/\n");
  touch(root / "sub" / ".gitignore", "!important.parent\n");
  touch(root / ".dorvilignore", "secret/\n");
  ASSERT_EQ(sh("git init -q " + test::quote(repo.string())).status, 0);
  const auto expected = git_ignored(root, kFiles, {}, scratch.path());
  EXPECT_TRUE(expected.contains("doc.parent"));
  EXPECT_FALSE(expected.contains("sub/important.parent"));
  // .dorvilignore applies whatever the git switch says; git does not read it.
  auto ours = stack_ignored(root, {{}, true}, kFiles);
  EXPECT_EQ(ours.erase("secret/key.txt"), 1u);
  EXPECT_EQ(ours, expected);
}

TEST(IgnoreRules, DotSlashRootIsAnchoredLikeThePlainOne) {
  ScratchDir scratch;
  touch(scratch.path() / "root" / ".dorvil" / "keys");
  const fs::path cwd = fs::current_path();
  fs::current_path(scratch.path());
  const auto node = ignore::walk::build_root_matcher("./root", {{"/top.txt"}, false});
  EXPECT_TRUE(ignore::walk::is_ignored(node, "./root/.dorvil/keys", false));
  EXPECT_TRUE(ignore::walk::is_ignored(node, "root/top.txt", false));
  EXPECT_FALSE(ignore::walk::is_ignored(node, "root/sub/top.txt", false));
  fs::current_path(cwd);
}

}  // namespace
}  // namespace snapvault

namespace snapvault {
namespace {

TEST(WalkerThreads, CappedAtEightAndTwoWhenUnknown) {
  EXPECT_EQ(ignore::walk::walker_threads(0), 2u);
  EXPECT_EQ(ignore::walk::walker_threads(3), 3u);
  EXPECT_EQ(ignore::walk::walker_threads(64), 8u);
}

}  // namespace
}  // namespace snapvault
