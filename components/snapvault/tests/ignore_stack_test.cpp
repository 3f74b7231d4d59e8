#include "snapvault/ignore/stack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

namespace snapvault {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;
using Kind = PathProbe::Kind;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  test::write_file(p, "x");
}

IgnoreContext context_for(const fs::path& root) {
  SnapshotIgnoreConfig config{{}, true};
  return IgnoreContext{root, config, ignore::walk::build_root_matcher(root, config)};
}

TEST(IgnoreStack, ProbeOutcomes) {
  ScratchDir scratch;
  const fs::path root = scratch.path() / "root";
  touch(root / "top.txt");
  touch(root / "src" / "a.c");
  touch(root / "src" / "b.c");
  touch(root / "node_modules" / "pkg" / "index.js");
  touch(root / "was_dir");  // a file where a directory was
  touch(root / "docs" / "x.tmp");
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "dirlink");
  ::mkfifo((root / "pipe").c_str(), 0644);
  touch(scratch.path() / "outside" / "f.txt");
  fs::create_directory_symlink(scratch.path() / "outside", root / "linked");

  const IgnoreContext context = context_for(root);
  IgnoreStack stack(context);
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"src/a.c", Kind::File},
      {"src/b.c", Kind::File},  // same parent: from the cache
      {"top.txt", Kind::File},
      {"src", Kind::Directory},
      {"dirlink", Kind::File},  // the link itself
      {"pipe", Kind::Special},
      {"node_modules/pkg/index.js", Kind::Ignored},
      {"node_modules/pkg/other.js", Kind::Ignored},
      {"docs/x.tmp", Kind::Ignored},
      {"missing.txt", Kind::Missing},
      {"was_dir/file", Kind::Missing},
      {"gone/deeper/file", Kind::Missing},
      {"linked/f.txt", Kind::Missing},  // never followed out of the worktree
      {"src/a.c", Kind::File},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(stack.probe(path).kind, kind) << path;
  const PathProbe file = stack.probe("top.txt");
  struct stat st {};
  ASSERT_EQ(::lstat((root / "top.txt").c_str(), &st), 0);
  EXPECT_EQ(file.stat, index_stat_of(st));
}

TEST(IgnoreStack, BrokenIgnoreFileIsLoggedAndItsDirectoryStillProbed) {
  ScratchDir scratch;
  const fs::path root = scratch.path() / "root";
  touch(root / "sub" / "file.txt");
  touch(root / "sub" / "x.skip");
  test::write_file(root / "sub" / ".dorvilignore", "***/[\n*.skip\n");
  auto capture = std::make_shared<test::CapturingDispatcher>("snapvault::ignore::stack");
  base::log::DefaultGuard guard(capture);
  const IgnoreContext context = context_for(root);
  IgnoreStack stack(context);
  EXPECT_EQ(stack.probe("sub/file.txt").kind, Kind::File);
  EXPECT_EQ(stack.probe("sub/x.skip").kind, Kind::Ignored);  // the lines that parse apply
  ASSERT_EQ(capture->events().size(), 1u);
  EXPECT_TRUE(capture->events()[0].message.starts_with("Failed to load ignore files in " + (root / "sub").string()));
}

TEST(IgnoreStack, DirectoryRulesApplyOnlyBelowTheirDirectory) {
  ScratchDir scratch;
  const fs::path root = scratch.path() / "root";
  touch(root / "a" / ".dorvilignore");
  test::write_file(root / "a" / ".dorvilignore", "*.gen\n");
  touch(root / "a" / "x.gen");
  touch(root / "a" / "b" / "y.gen");
  touch(root / "c" / "z.gen");
  const IgnoreContext context = context_for(root);
  IgnoreStack stack(context);
  EXPECT_EQ(stack.probe("a/b/y.gen").kind, Kind::Ignored);
  EXPECT_EQ(stack.probe("c/z.gen").kind, Kind::File);  // sibling: a's frame popped
  EXPECT_EQ(stack.probe("a/x.gen").kind, Kind::Ignored);
}

}  // namespace
}  // namespace snapvault
