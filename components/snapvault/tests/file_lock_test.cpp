#include "snapvault/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "snapvault/io/atomic_file.hpp"
#include "test_support.hpp"

namespace snapvault {
namespace {

using test::ScratchDir;
using test::sh;
namespace fs = std::filesystem;

bool busy(const fs::path& path) {
  auto lock = FileLock::try_acquire(path);
  return lock && !lock->has_value();
}

TEST(FileLock, BusyWhileFlockHoldsTheFileThenFree) {
  ScratchDir scratch;
  const fs::path path = scratch.path() / "baseline.lock";
  FILE* holder = ::popen(("flock " + test::quote(path.string()) + " sh -c 'echo held; sleep 2'").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);  // flock has the lock now
  EXPECT_TRUE(busy(path));
  ::pclose(holder);
  auto lock = FileLock::try_acquire(path);
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ(sh("flock -n " + test::quote(path.string()) + " true").status, 1);  // and we exclude flock
}

TEST(FileLock, ExcludesAcrossProcessesAndLeavesTheFileEmpty) {
  ScratchDir scratch;
  const fs::path path = scratch.path() / "init.lock";
  auto lock = FileLock::acquire(path);
  ASSERT_TRUE(lock);
  const pid_t child = ::fork();
  if (child == 0) {
    auto attempt = FileLock::try_acquire(path);
    ::_exit(attempt && !attempt->has_value() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  {
    auto dropped = std::move(*lock);
    EXPECT_TRUE(busy(path));  // two descriptors of one process exclude each other
  }
  EXPECT_FALSE(busy(path));
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(FileLock, ReleaseIsLoggedAndOpenErrorsReturned) {
  ScratchDir scratch;
  auto capture = std::make_shared<test::CapturingDispatcher>("snapvault::file_lock");
  base::log::DefaultGuard guard(capture);
  const fs::path path = scratch.path() / "maintenance.lock";
  { auto lock = FileLock::acquire(path); }
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Releasing lock: " + path.string());
  auto missing = FileLock::try_acquire(scratch.path() / "none" / "x.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST(AtomicFile, CopyKeepsModeCreatesParentsAndReplaces) {
  ScratchDir scratch;
  const fs::path src = scratch.path() / "src";
  test::write_file(src, "new content");
  ::chmod(src.c_str(), 0750);
  const fs::path dst = scratch.path() / "a" / "b" / "dst";
  auto copied = io::copy_atomic(src, dst);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, 11u);
  EXPECT_EQ(test::read_file(dst), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  test::write_file(src, "second");
  ASSERT_TRUE(io::copy_atomic(src, dst));
  EXPECT_EQ(test::read_file(dst), "second");
  EXPECT_EQ(test::list_dir(dst.parent_path()), std::vector<fs::path>{"dst"});
}

TEST(AtomicFile, DirectorySourceFailsWithoutLeavingATemporaryFile) {
  ScratchDir scratch;
  fs::create_directories(scratch.path() / "dir");
  const fs::path dst = scratch.path() / "out" / "dst";
  auto copied = io::copy_atomic(scratch.path() / "dir", dst);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "the source path is neither a regular file nor a symlink to a regular file");
  EXPECT_TRUE(test::list_dir(dst.parent_path()).empty());
  EXPECT_FALSE(io::copy_atomic(scratch.path() / "missing", dst));
  EXPECT_TRUE(test::list_dir(dst.parent_path()).empty());
}

TEST(AtomicFile, WriteGivesOwnerOnlyBits) {
  ScratchDir scratch;
  const fs::path dst = scratch.path() / "new" / "baseline.marker";
  ASSERT_TRUE(io::write_atomic(dst, test::bytes("root_key=r\n")));
  EXPECT_EQ(test::read_file(dst), "root_key=r\n");
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(AtomicFile, MtimeSecondsAreTruncated) {
  ScratchDir scratch;
  const fs::path file = scratch.path() / "f";
  test::write_file(file, "x");
  ASSERT_EQ(sh("touch -d @1.9 " + test::quote(file.string())).status, 0);
  EXPECT_EQ(io::mtime_secs(file), std::optional<std::uint32_t>(1));
  ASSERT_EQ(sh("touch -d @4294967296 " + test::quote(file.string())).status, 0);
  EXPECT_EQ(io::mtime_secs(file), std::nullopt);  // beyond 32 bits
  EXPECT_EQ(io::mtime_secs(scratch.path() / "missing"), std::nullopt);
  EXPECT_GT(io::now_secs(), 1'700'000'000u);
}

}  // namespace
}  // namespace snapvault
