#include "base/open_beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace base {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const char* text) { std::ofstream(p) << text; }

// openat2 and the directory-at-a-time walk answer every path alike: a link
// anywhere on the path is ELOOP (O_PATH opens a final one as itself),
// leaving the directory is EXDEV.
TEST(OpenBeneath, FollowsNoLinkAndStaysBelow) {
  std::string tmpl = (fs::temp_directory_path() / "base-beneath-XXXXXX").string();
  const fs::path scratch = ::mkdtemp(tmpl.data());
  const fs::path root = scratch / "work";
  fs::create_directories(root / "dir/deep");
  fs::create_directories(scratch / "outside");
  write(root / "file", "f");
  write(root / "dir/deep/file", "d");
  write(scratch / "outside/file", "o");
  fs::create_symlink(scratch / "outside", root / "escape");
  fs::create_symlink("dir", root / "dir-link");
  fs::create_symlink("file", root / "file-link");
  fs::create_symlink("../file", root / "dir/up-link");
  UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);

  struct Case {
    const char* path;
    int error;       // 0: opens for reading
    int path_error;  // the same with O_PATH
  };
  const Case cases[] = {
      {"file", 0, 0},
      {"dir/deep/file", 0, 0},
      {"dir//deep/./file", 0, 0},
      {"escape/file", ELOOP, ELOOP},
      {"dir-link/deep/file", ELOOP, ELOOP},
      {"file-link", ELOOP, 0},
      {"dir/up-link", ELOOP, 0},
      {"missing", ENOENT, ENOENT},
      {"file/below", ENOTDIR, ENOTDIR},
      {"../outside/file", EXDEV, EXDEV},
      {"/etc/hostname", EXDEV, EXDEV},
  };
  for (const auto& c : cases) {
    for (int flags : {O_RDONLY, O_PATH}) {
      const int expected = flags == O_PATH ? c.path_error : c.error;
      auto direct = open_beneath(dir.get(), c.path, flags);
      auto walked = open_beneath_by_walk(dir.get(), c.path, flags);
      EXPECT_EQ(direct ? 0 : direct.error(), expected) << c.path << " " << flags;
      EXPECT_EQ(walked ? 0 : walked.error(), expected) << c.path << " " << flags << " (walk)";
    }
  }

  // A link's own text, wherever it points; a link on the way is no link here.
  const std::string long_target(300, 'x');
  fs::create_symlink(long_target, root / "long-link");
  EXPECT_EQ(read_link_beneath(dir.get(), "dir/up-link")->text, "../file");
  EXPECT_EQ(read_link_beneath(dir.get(), "escape")->text, (scratch / "outside").string());
  EXPECT_EQ(read_link_beneath(dir.get(), "long-link")->text, long_target);
  EXPECT_TRUE(S_ISLNK(read_link_beneath(dir.get(), "file-link")->status.st_mode));
  EXPECT_EQ(read_link_beneath(dir.get(), "file").error(), EINVAL);
  EXPECT_EQ(read_link_beneath(dir.get(), "dir-link/deep/file").error(), ELOOP);
  EXPECT_EQ(read_link_beneath(dir.get(), "missing").error(), ENOENT);
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace base
