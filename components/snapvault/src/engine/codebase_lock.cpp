#include "snapvault/engine/codebase_lock.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "snapvault/engine/store_layout.hpp"

namespace snapvault::codebase_lock {
namespace {

namespace fs = std::filesystem;

// A clean-up that moves the directory away between our making it and
// opening the lock file in it: each such move costs one more attempt, and a
// store is cleaned up once per process start.
constexpr int kAttempts = 8;

// Tries for a name beside the directory to move it to.
constexpr int kMoveAttempts = 16;

IoError os_error(const std::error_code& ec) { return IoError::os(ec.value()); }

// The entry names of `dir`, read before any of them is moved.
std::expected<std::vector<fs::path>, IoError> entries_of(const fs::path& dir) {
  std::vector<fs::path> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename());
  if (ec) return std::unexpected(os_error(ec));
  return names;
}

// A name in `parent` nobody else picks: this process's id and a count.
fs::path moved_name(const fs::path& parent) {
  static std::atomic<std::uint64_t> next{0};
  return parent / (".removing-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
}

// Renames `dir` to a fresh name beside it; the new path or the error.
std::expected<fs::path, IoError> move_aside(const fs::path& dir) {
  for (int attempt = 0;; ++attempt) {
    const fs::path to = moved_name(dir.parent_path());
    std::error_code ec;
    fs::rename(dir, to, ec);
    if (!ec) return to;
    // A leftover of an earlier process with our id: pick another name.
    const bool taken = ec == std::errc::directory_not_empty || ec == std::errc::file_exists;
    if (!taken || attempt + 1 == kMoveAttempts) return std::unexpected(os_error(ec));
  }
}

void remove_entry(const fs::path& path, Removal& removal) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) removal.failed.emplace_back(path, os_error(ec));
    return;
  }
  if (status.type() != fs::file_type::directory) {
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
      removal.failed.emplace_back(path, os_error(ec));
    return;
  }
  auto lock = FileLock::try_acquire(path / store_layout::kSnapshotterLock);
  if (!lock) {
    // Gone meanwhile: its remover took it.
    if (lock.error().os_code() != ENOENT) removal.failed.emplace_back(path, lock.error());
    return;
  }
  if (!*lock) {
    removal.held.push_back(path);
    return;
  }
  auto moved = move_aside(path);
  if (!moved) {
    removal.failed.emplace_back(path, moved.error());
    return;
  }
  fs::remove_all(*moved, ec);
  if (ec) removal.failed.emplace_back(*moved, os_error(ec));
}

}  // namespace

std::expected<std::optional<FileLock>, IoError> take(const fs::path& codebase_dir) {
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    fs::create_directories(codebase_dir, ec);
    if (ec) return std::unexpected(os_error(ec));
    auto lock = FileLock::try_acquire(codebase_dir / store_layout::kSnapshotterLock);
    if (lock || lock.error().os_code() != ENOENT || attempt == kAttempts) return lock;
  }
}

Removal remove_unheld(const fs::path& codebases_dir) {
  Removal removal;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(codebases_dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) removal.failed.emplace_back(codebases_dir, os_error(ec));
    return removal;
  }
  if (status.type() != fs::file_type::directory) {
    remove_entry(codebases_dir, removal);
    return removal;
  }
  auto names = entries_of(codebases_dir);
  if (!names) {
    removal.failed.emplace_back(codebases_dir, names.error());
    return removal;
  }
  for (const fs::path& name : *names) remove_entry(codebases_dir / name, removal);
  if (removal.held.empty() && !fs::remove(codebases_dir, ec) && ec &&
      ec != std::errc::no_such_file_or_directory && ec != std::errc::directory_not_empty &&
      ec != std::errc::file_exists)
    removal.failed.emplace_back(codebases_dir, os_error(ec));
  return removal;
}

}  // namespace snapvault::codebase_lock
