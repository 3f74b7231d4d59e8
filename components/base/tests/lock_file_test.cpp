#include "base/lock_file.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <filesystem>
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

}  // namespace
