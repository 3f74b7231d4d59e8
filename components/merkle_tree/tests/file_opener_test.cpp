// FileOpener against the whole-path open it stands in for: the same file or
// the same error, whatever the order of the paths.
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "merkle_tree/file_opener.hpp"
#include "support.hpp"

namespace {

using namespace merkle_test;

// The inode opened, or the error as a negative number.
long long outcome(int fd) {
  if (fd < 0) return -errno;
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  return rc == 0 ? static_cast<long long>(st.st_ino) : -1000;
}

TEST(FileOpener, OpensWhatTheWholePathOpens) {
  TempDir t;
  // Long enough to be opened beside the file before (names of 200 bytes).
  const fs::path base = t / std::string(200, 'a') / std::string(200, 'b');
  std::string deep = base.string();
  for (int i = 0; i < 40; ++i) deep += "/d";
  fs::create_directories(deep);
  for (std::string d = deep; d.size() > base.string().size(); d.resize(d.rfind('/'))) write_file(fs::path(d) / "f", "x");
  write_file(base / "f", "x");
  write_file(base / "g", "x");
  fs::create_directories(base / "side");
  write_file(base / "side/f", "x");
  fs::create_symlink(base / "f", base / "link");
  fs::create_directory_symlink(base / "side", base / "dirlink");
  write_file(base / "plain", "x");
  std::string too_long = deep;
  while (too_long.size() < PATH_MAX) too_long += "/d";

  const std::string b = base.string();
  const std::vector<std::string> sequence = {
      b + "/f", b + "/g",                                   // one directory
      b + "/d/f", b + "/d/d/d/f", deep + "/f",              // below it, near and far
      b + "/d/d/f", b + "/side/f", b + "/f",                // above and beside
      b + "/link", b + "/dirlink/f", b + "/missing",        // links, a missing file
      b + "/plain/f", b + "/side/missing/f", too_long + "/f",  // not a directory, gone, too long
      deep + "/f", b + "/d/f", (t / "short").string(),
  };
  // The part below the base, for messages.
  auto shown = [&](const std::string& path) { return path.starts_with(b) ? path.substr(b.size()) : path; };
  mt::FileOpener opener;
  for (const std::string& path : sequence) {
    SCOPED_TRACE(shown(path));
    const long long whole = outcome(::open(path.c_str(), mt::kHashOpenFlags));
    EXPECT_EQ(outcome(opener.open(path)), whole);
  }
  // The same in reverse, from an opener that held the deepest directory.
  for (auto it = sequence.rbegin(); it != sequence.rend(); ++it) {
    SCOPED_TRACE(shown(*it));
    EXPECT_EQ(outcome(opener.open(*it)), outcome(::open(it->c_str(), mt::kHashOpenFlags)));
  }
}

}  // namespace
