#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "base/lock_file.hpp"

namespace fs = std::filesystem;

namespace {

// Runs `flock -n` (util-linux) in a child process against `path`: true when
// the child got the lock.
bool other_process_gets(const fs::path& path, const char* mode) {
  std::string command = std::string("flock -n ") + mode + " '" + path.string() + "' true";
  return std::system(command.c_str()) == 0;
}

fs::path scratch_file(const char* name) {
  fs::path dir = fs::temp_directory_path() / ("lock_file_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir / name;
}

}  // namespace

TEST(LockFile, ConflictsAcrossProcessesAndObjects) {
  fs::path path = scratch_file("a.lock");
  auto first = base::LockFile::open(path);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(fs::exists(path));

  ASSERT_TRUE(first->lock_shared());
  EXPECT_TRUE(other_process_gets(path, "-s"));
  EXPECT_FALSE(other_process_gets(path, "-x"));

  // A second object in the same process is a second holder.
  auto second = base::LockFile::open(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->try_lock_exclusive().value(), false);
  EXPECT_EQ(second->try_lock_shared().value(), true);
  ASSERT_TRUE(second->unlock());

  ASSERT_TRUE(first->unlock());
  EXPECT_EQ(second->try_lock_exclusive().value(), true);
  EXPECT_FALSE(other_process_gets(path, "-s"));

  // Downgrading lets shared holders in; closing releases everything.
  ASSERT_TRUE(second->lock_shared());
  EXPECT_TRUE(other_process_gets(path, "-s"));
  *second = base::LockFile();
  EXPECT_TRUE(other_process_gets(path, "-x"));
  EXPECT_TRUE(fs::exists(path));
  fs::remove_all(path.parent_path());
}

TEST(LockFile, OpenFailureIsTheSystemError) {
  auto missing = base::LockFile::open(scratch_file("no-such-dir") / "x.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  fs::remove_all(scratch_file("x").parent_path());
}
