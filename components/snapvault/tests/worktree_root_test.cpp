#include "snapvault/io/worktree_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace snapvault {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;

// openat2 and the directory-at-a-time walk answer every path alike: a link
// anywhere on the path is ELOOP, leaving the root is EXDEV.
TEST(WorktreeRoot, OpensBeneathTheRootFollowingNoLink) {
  ScratchDir scratch;
  const fs::path root = scratch.path() / "work";
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(root / "dir/deep");
  fs::create_directories(outside);
  test::write_file(root / "file", "f");
  test::write_file(root / "dir/deep/file", "d");
  test::write_file(outside / "file", "o");
  fs::create_symlink(outside, root / "escape");
  fs::create_symlink("dir", root / "dir-link");
  fs::create_symlink("file", root / "file-link");
  fs::create_symlink("../file", root / "dir/up-link");

  const io::WorktreeRoot worktree(root);
  struct Case {
    const char* path;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"file", 0},           {"dir/deep/file", 0},       {"dir//deep/./file", 0},
      {"escape/file", ELOOP}, {"dir-link/deep/file", ELOOP}, {"file-link", ELOOP},
      {"dir/up-link", ELOOP}, {"missing", ENOENT},        {"missing/file", ENOENT},
      {"file/below", ENOTDIR}, {"../outside/file", EXDEV}, {"dir/../../outside/file", EXDEV},
      {"/etc/hostname", EXDEV},
  };
  for (const auto& c : cases) {
    auto direct = worktree.open(c.path, O_RDONLY);
    auto walked = worktree.open_by_walk(c.path, O_RDONLY);
    EXPECT_EQ(direct ? 0 : direct.error(), c.error) << c.path;
    EXPECT_EQ(walked ? 0 : walked.error(), c.error) << c.path << " (walk)";
  }

  // The parent of a path, for reading a final link where it lies.
  auto top = worktree.open_parent("file-link");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->name, "file-link");
  EXPECT_FALSE(top->owned);
  auto nested = worktree.open_parent("dir/up-link");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->name, "up-link");
  struct stat st {};
  ASSERT_EQ(::fstatat(nested->fd, "up-link", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(worktree.open_parent("escape/file").error(), ELOOP);
  EXPECT_EQ(worktree.open_parent("file/below").error(), ENOTDIR);

  // A root that cannot be opened fails every open with its error.
  const io::WorktreeRoot gone(scratch.path() / "gone");
  EXPECT_EQ(gone.open("file", O_RDONLY).error(), ENOENT);
  EXPECT_EQ(gone.open_parent("a/b").error(), ENOENT);
}

}  // namespace
}  // namespace snapvault
