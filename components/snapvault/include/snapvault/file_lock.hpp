// `FileLock`: the store's inter-process lock on a lock file of the shared
// root ("init.lock", "baseline.lock", "maintenance.lock") or of the store
// ("store.lock").
//
// A thin owner of a `base::LockFile` that notes its release in the log
// (trace "Releasing lock: <path>", target `snapvault::file_lock`). Which lock
// guards what, and whether a caller waits, is the caller's business.
//
// Thread safety: see base/lock_file.hpp; a thread that holds a lock must not
// `acquire` the same path again.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "base/lock_file.hpp"
#include "snapvault/io_error.hpp"

namespace snapvault {

class FileLock {
 public:
  // The held lock, nothing when busy, or the open/flock error.
  static std::expected<std::optional<FileLock>, IoError> try_acquire(const std::filesystem::path& path);
  // Waits without a time limit.
  static std::expected<FileLock, IoError> acquire(const std::filesystem::path& path);
  // A shared lock; waits without a time limit while an exclusive one is held.
  static std::expected<FileLock, IoError> acquire_shared(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : lock_(std::move(other.lock_)) { other.lock_.reset(); }
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  const std::filesystem::path& path() const { return lock_->path(); }

 private:
  explicit FileLock(base::LockFile lock) : lock_(std::move(lock)) {}
  void release() noexcept;

  std::optional<base::LockFile> lock_;
};

}  // namespace snapvault
