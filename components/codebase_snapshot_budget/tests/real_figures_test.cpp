// The real probe against the system's own tools: df for the file system,
// find for the store's size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "codebase_snapshot_budget/budget.hpp"
#include "test_support/capture.hpp"
#include "test_support/scratch.hpp"

namespace codebase_snapshot_budget {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using test_support::sh;
using test_support::shell_quote;
using test_support::write_file;

std::uint64_t find_sum(const fs::path& dir) {
  std::istringstream sizes(sh("find " + shell_quote(dir.string()) + " -type f -printf '%s\\n'"));
  std::uint64_t total = 0, size = 0;
  while (sizes >> size) total += size;
  return total;
}

TEST(RealFigures, FileSystemFiguresEqualDf) {
  ScratchDir dir;
  const auto& probe = *system_storage_probe();
  // Other processes write to the same disk: retry until one reading of ours
  // lies between the two readings of df around it.
  const auto df = [&] {
    std::istringstream out(sh("df -B1 --output=size,avail " + shell_quote(dir.path().string()) + " | tail -1"));
    std::pair<std::uint64_t, std::uint64_t> size_avail{0, 0};
    out >> size_avail.first >> size_avail.second;
    return size_avail;
  };
  bool agreed = false;
  for (int attempt = 0; attempt < 50 && !agreed; ++attempt) {
    const auto before = df();
    auto total = probe.disk_bytes(dir.path());
    auto available = probe.available_bytes(dir.path());
    const auto after = df();
    ASSERT_TRUE(total && available);
    EXPECT_EQ(*total, before.first);
    agreed = std::min(before.second, after.second) <= *available && *available <= std::max(before.second, after.second);
    if (!agreed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(agreed) << "available bytes never matched df";
  EXPECT_FALSE(probe.disk_bytes(dir / "missing"));
  EXPECT_EQ(probe.exists(dir / "missing"), false);
  EXPECT_EQ(probe.exists(dir.path()), true);
}

TEST(RealFigures, DirectorySizeEqualsFind) {
  ScratchDir dir;
  ScratchDir outside;
  write_file(outside / "big", std::string(1 << 20, 'b'));
  write_file(dir / "a", "12345");
  write_file(dir / "empty", "");
  write_file(dir / ".hidden/deep/er/x.bin", std::string(70000, 'x'));
  write_file(dir / "sub/y", std::string(4097, 'y'));
  fs::create_directories(dir / "empty-dir");
  fs::create_symlink(outside / "big", dir / "link-to-big");
  fs::create_directory_symlink(outside.path(), dir / "link-to-dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto size = directory_size(dir.path());
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, find_sum(dir.path()));
  EXPECT_EQ(*size, 5u + 70000 + 4097);
  EXPECT_EQ(directory_size(dir / "missing"), 0u);
  EXPECT_EQ(directory_size(dir / "a"), 5u);
  EXPECT_EQ(directory_size(dir / "link-to-big"), 0u);
  auto through_file = directory_size(dir / "a/below");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().message(), "Not a directory (os error 20)");
  auto nul = directory_size(fs::path(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "path contains a NUL byte");
}

// Measures `dir` as an unprivileged user (permissions do not bind root) in a
// child process; gives "<size> <skipped-entry messages>".
std::string measure_unprivileged(const fs::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    auto log = std::make_shared<test_support::LogCapture>();
    base::log::DefaultGuard guard(log);
    auto size = directory_size(dir);
    std::size_t skipped = 0;
    for (const auto& e : log->events())
      if (e.message.starts_with("Skipping unreadable entry: ")) ++skipped;
    const std::string out = (size ? std::to_string(*size) : "error") + " " + std::to_string(skipped);
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

TEST(RealFigures, UnreadableSubdirectoryIsSkipped) {
  ScratchDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  write_file(dir / "kept", "123");
  write_file(dir / "open/also", "45");
  write_file(dir / "locked/hidden", std::string(1000, 'h'));
  fs::permissions(dir / "kept", fs::perms::all);
  fs::permissions(dir / "open", fs::perms::all);
  fs::permissions(dir / "open/also", fs::perms::all);
  fs::permissions(dir / "locked", fs::perms::none);
  EXPECT_EQ(measure_unprivileged(dir.path()), "5 1");
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace codebase_snapshot_budget
