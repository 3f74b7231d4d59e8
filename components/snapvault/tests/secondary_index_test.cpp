#include "snapvault/index/secondary.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "test_support.hpp"

namespace snapvault {
namespace {

using test::ScratchDir;
using test::sh;
namespace fs = std::filesystem;

// One entry as `git ls-files -s --debug` prints it.
std::string render(const index::GitIndex& idx, const index::IndexEntry& e) {
  char head[128];
  std::snprintf(head, sizeof head, "%06o %s %u\t", e.mode, e.id.hex().c_str(), e.stage());
  std::ostringstream out;
  out << head << idx.path_of(e) << "\n";
  out << "  ctime: " << e.stat.ctime_sec << ":" << e.stat.ctime_nsec << "\n";
  out << "  mtime: " << e.stat.mtime_sec << ":" << e.stat.mtime_nsec << "\n";
  out << "  dev: " << e.stat.dev << "\tino: " << e.stat.ino << "\n";
  out << "  uid: " << e.stat.uid << "\tgid: " << e.stat.gid << "\n";
  out << "  size: " << e.stat.size << "\tflags: " << std::hex << (e.flags & ~0xfffu) << std::dec << "\n";
  return out.str();
}

std::string render_all(const index::GitIndex& idx) {
  std::string out;
  for (const auto& e : idx.entries) out += render(idx, e);
  return out;
}

std::string git_debug_listing(const fs::path& repo) {
  return sh("cd " + test::quote(repo.string()) + " && git ls-files -s --debug").out;
}

fs::path make_repo(const fs::path& dir) {
  fs::create_directories(dir / "d" / "e");
  test::write_file(dir / "a", "alpha\n");
  test::write_file(dir / "d" / "b", "beta\n");
  test::write_file(dir / "d" / "e" / "c", "gamma\n");
  test::write_file(dir / "d" / "e" / "cc", "delta\n");
  test::write_file(dir / "zz", "zeta\n");
  EXPECT_EQ(sh("cd " + test::quote(dir.string()) + " && git init -q && git add . && git write-tree >/dev/null").status,
            0);
  return dir / ".git" / "index";
}

Result<SecondaryIndex> open_copy(const fs::path& index_file, const fs::path& scratch) {
  const fs::path copy = scratch / "secondary-index";
  fs::copy_file(index_file, copy, fs::copy_options::overwrite_existing);
  return SecondaryIndex::open(copy);
}

TEST(SecondaryIndex, ReadsGitIndexVersions2To4) {
  ScratchDir scratch;
  const fs::path repo = scratch.path() / "repo";
  const fs::path index_file = make_repo(repo);
  const std::string sh_repo = "cd " + test::quote(repo.string()) + " && ";

  auto v2 = open_copy(index_file, scratch.path());
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->state().version, 2u);
  EXPECT_EQ(v2->size(), 5u);
  EXPECT_NE(v2->state().extension("TREE"), nullptr);
  EXPECT_EQ(render_all(v2->state()), git_debug_listing(repo));
  EXPECT_TRUE(v2->write_time().has_value());

  test::write_file(repo / "new", "n\n");
  ASSERT_EQ(sh(sh_repo + "git update-index --skip-worktree a && git add -N new").status, 0);
  auto v3 = open_copy(index_file, scratch.path());
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->state().version, 3u);
  EXPECT_EQ(v3->state().entries[0].flags & index::kEntrySkipWorktree, index::kEntrySkipWorktree);
  EXPECT_EQ(render_all(v3->state()), git_debug_listing(repo));

  ASSERT_EQ(sh(sh_repo + "git update-index --index-version 4").status, 0);
  auto v4 = open_copy(index_file, scratch.path());
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->state().version, 4u);
  EXPECT_EQ(render_all(v4->state()), git_debug_listing(repo));
  ASSERT_TRUE(v4->find("d/e/cc"));
  EXPECT_EQ(v4->state().path_of(v4->state().entries[*v4->find("d/e/cc")]), "d/e/cc");
  EXPECT_FALSE(v4->find("d/e"));
}

TEST(SecondaryIndex, ZeroTrailerIsReadUnchecked) {
  ScratchDir scratch;
  const fs::path index_file = make_repo(scratch.path() / "repo");
  std::string bytes = test::read_file(index_file);
  bytes.replace(bytes.size() - 20, 20, std::string(20, '\0'));
  const fs::path path = scratch.path() / "secondary-index";
  test::write_file(path, bytes);
  auto opened = SecondaryIndex::open(path);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 5u);
}

TEST(SecondaryIndex, DamagedFilesAreDeletedWithOneWarning) {
  ScratchDir scratch;
  const fs::path index_file = make_repo(scratch.path() / "repo");
  std::string good = test::read_file(index_file);
  std::string bad_sum = good;
  bad_sum[40] ^= 1;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""}, {"header only", good.substr(0, 12)}, {"bad checksum", bad_sum},
      {"truncated", good.substr(0, good.size() / 2)}};
  for (const auto& [name, content] : cases) {
    auto capture = std::make_shared<test::CapturingDispatcher>("snapvault::index::secondary");
    base::log::DefaultGuard guard(capture);
    const fs::path path = scratch.path() / "secondary-index";
    test::write_file(path, content);
    auto opened = SecondaryIndex::open(path);
    ASSERT_TRUE(opened) << name;
    EXPECT_EQ(opened->size(), 0u) << name;
    EXPECT_EQ(opened->write_time(), std::nullopt) << name;
    EXPECT_FALSE(fs::exists(path)) << name;
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 1u) << name;
    EXPECT_EQ(events[0].message, "secondary index is corrupt; deleting and starting fresh");
    EXPECT_EQ(events[0].fields.at("path"), path.string());
  }
}

// Large files are checksummed while they are decoded.
TEST(SecondaryIndex, LargeIndexChecksumIsVerified) {
  ScratchDir scratch;
  const fs::path repo = scratch.path() / "repo";
  ASSERT_EQ(sh("git init -q " + test::quote(repo.string()) + " && cd " + test::quote(repo.string()) +
               " && awk 'BEGIN { for (i = 0; i < 70000; i++) printf \"100644 "
               "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\\td%03d/file-%07d\\n\", i % 100, i }'"
               " | git update-index --index-info")
                .status,
            0);
  std::string bytes = test::read_file(repo / ".git" / "index");
  ASSERT_GT(bytes.size(), 4u << 20);
  const fs::path path = scratch.path() / "secondary-index";
  test::write_file(path, bytes);
  auto good = SecondaryIndex::open(path);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 70000u);
  EXPECT_TRUE(good->write_time().has_value());
  bytes[bytes.size() / 2] ^= 0x20;
  test::write_file(path, bytes);
  auto damaged = SecondaryIndex::open(path);
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->size(), 0u);
  EXPECT_FALSE(fs::exists(path));
}

TEST(SecondaryIndex, MissingFileIsFreshAndSilent) {
  ScratchDir scratch;
  auto capture = std::make_shared<test::CapturingDispatcher>("snapvault::index::secondary");
  base::log::DefaultGuard guard(capture);
  auto opened = SecondaryIndex::open(scratch.path() / "secondary-index");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 0u);
  EXPECT_EQ(opened->state().version, 2u);
  EXPECT_EQ(opened->write_time(), std::nullopt);
  EXPECT_TRUE(capture->events().empty());
}

// As root every file is readable, so the reader runs in a child on another uid.
TEST(SecondaryIndex, UnreadableFileIsAReadErrorAndStays) {
  ScratchDir scratch;
  const fs::path index_file = make_repo(scratch.path() / "repo");
  const fs::path path = scratch.path() / "secondary-index";
  fs::copy_file(index_file, path);
  ::chmod(path.c_str(), 0600);
  ::chmod(scratch.path().c_str(), 0755);
  const bool root = ::geteuid() == 0;
  if (!root) ::chmod(path.c_str(), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto opened = SecondaryIndex::open(path);
    std::string text = "opened";
    if (!opened) {
      text = opened.error().type_name() + ": " + opened.error().message();
      for (const auto& cause : opened.error().sources()) text += " / " + cause;
    }
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(opened ? 1 : 0);
  }
  ::close(pipe_fds[1]);
  char buf[512] = {};
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << std::string(buf, n > 0 ? n : 0);
  EXPECT_EQ(std::string(buf), "Index: failed to read index at " + path.string() +
                                  " / Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(path));
}

TEST(SecondaryIndex, AppendAndSortRestoreIndexOrder) {
  ScratchDir scratch;
  auto index = SecondaryIndex::open(scratch.path() / "secondary-index");
  ASSERT_TRUE(index);
  for (const char* p : {"b/c", "a", "b", "a/b", "b-c"}) index->append({}, p);
  index->sort();
  std::vector<std::string> order;
  for (const auto& e : index->state().entries) order.emplace_back(index->state().path_of(e));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a/b", "b", "b-c", "b/c"}));
  EXPECT_EQ(index->find("b-c"), std::optional<std::size_t>(3));
}

}  // namespace
}  // namespace snapvault
