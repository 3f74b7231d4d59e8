#include "base/lock_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A directory of this process's own, removed when the tests end.
struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("base-lock-test-" + std::to_string(::getpid()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path scratch_file(const char* name) {
  static ScratchDir dir;
  return dir.path / name;
}

TEST(LockFile, SecondDescriptorIsBusyUntilTheFirstIsDropped) {
  const fs::path path = scratch_file("two.lock");
  auto first = base::LockFile::try_acquire(path);
  ASSERT_TRUE(first && *first);
  auto second = base::LockFile::try_acquire(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = base::LockFile::try_acquire(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

TEST(LockFile, MissingDirectoryIsAnOpenError) {
  auto lock = base::LockFile::try_acquire(scratch_file("x") / "no" / "such.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().error_number, ENOENT);
  EXPECT_NE(lock.error().message().find("(os error 2)"), std::string::npos);
}

// A child spawned while we hold the lock must not keep it after we drop it.
TEST(LockFile, SpawnedChildDoesNotInheritTheLock) {
  const fs::path path = scratch_file("spawn.lock");
  auto lock = base::LockFile::acquire(path);
  ASSERT_TRUE(lock);
  FILE* child = ::popen("echo started; sleep 2", "r");
  ASSERT_NE(child, nullptr);
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, child), nullptr);  // the child has run exec
  { auto dropped = std::move(*lock); }
  auto again = base::LockFile::try_acquire(path);
  ::pclose(child);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

TEST(LockFile, AcquireWaitsForTheHolder) {
  const fs::path path = scratch_file("wait.lock");
  auto held = base::LockFile::acquire(path);
  ASSERT_TRUE(held);
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // most likely blocked by now
    released = true;
    auto gone = std::move(*held);
  });
  auto waited = base::LockFile::acquire(path);
  // Taken only once the holder let go, however the threads were scheduled.
  EXPECT_TRUE(released);
  releaser.join();
  ASSERT_TRUE(waited);
}

// `flock -n` (util-linux) in a child process: true when it got the lock.
bool other_process_gets(const fs::path& path, const char* mode) {
  const std::string command = std::string("flock -n ") + mode + " '" + path.string() + "' true";
  return std::system(command.c_str()) == 0;
}

TEST(LockFile, SharedHoldersExcludeOnlyExclusiveOnes) {
  const fs::path path = scratch_file("shared.lock");
  auto exclusive = base::LockFile::try_acquire(path);
  ASSERT_TRUE(exclusive && *exclusive);
  EXPECT_FALSE(other_process_gets(path, "-s"));
  ASSERT_TRUE((*exclusive)->downgrade());
  EXPECT_TRUE(other_process_gets(path, "-s"));
  EXPECT_FALSE(other_process_gets(path, "-x"));

  auto shared = base::LockFile::acquire_shared(path);
  ASSERT_TRUE(shared);
  auto busy = base::LockFile::try_acquire(path);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());
  exclusive->reset();
  EXPECT_FALSE(other_process_gets(path, "-x"));  // the second shared holder remains
  { auto dropped = std::move(*shared); }
  EXPECT_TRUE(other_process_gets(path, "-x"));
}

// Whether /proc/locks shows this process waiting for a flock on the file now
// at `path`.
bool waiting_for(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string pid = " " + std::to_string(::getpid()) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(pid) != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  return false;
}

// A holder in another process that removes or replaces the lock file before
// it lets go, as a clean-up of the store does. The waiter must end up holding
// the file at the path: holding the removed one, it would let a third process
// take the path's lock beside it.
TEST(LockFile, AWaiterWhoseFileLeftThePathHoldsTheFileNowThere) {
  for (const std::string leave : {"rm -f \"$p\"", "touch \"$p.new\" && mv -f \"$p.new\" \"$p\""}) {
    SCOPED_TRACE(leave);
    const fs::path path = scratch_file("left.lock");
    const fs::path held = scratch_file("left.held");
    fs::remove(path);
    fs::remove(held);
    const std::string script = "p='" + path.string() + "'; exec 9>\"$p\" && flock 9 && touch '" + held.string() +
                               "' && read go && " + leave + " && exec 9>&- && cat >/dev/null";
    FILE* holder = ::popen(script.c_str(), "w");
    ASSERT_NE(holder, nullptr);
    for (int i = 0; i < 30000 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fs::exists(held));
    std::optional<base::LockFile> waited;
    std::thread waiter([&] {
      auto lock = base::LockFile::acquire(path);
      if (lock) waited.emplace(std::move(*lock));
    });
    for (int i = 0; i < 30000 && !waiting_for(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(waiting_for(path));
    std::fputs("go\n", holder);
    std::fflush(holder);
    waiter.join();
    ASSERT_TRUE(waited.has_value());
    EXPECT_FALSE(other_process_gets(path, "-x"));
    waited.reset();
    EXPECT_TRUE(other_process_gets(path, "-x"));
    ASSERT_EQ(::pclose(holder), 0);
  }
}

}  // namespace
