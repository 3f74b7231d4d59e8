#include "snapvault/file_lock.hpp"

#include "base/log.hpp"

namespace snapvault {

std::expected<std::optional<FileLock>, IoError> FileLock::try_acquire(const std::filesystem::path& path) {
  auto lock = base::LockFile::try_acquire(path);
  if (!lock) return std::unexpected(IoError::os(lock.error().error_number));
  if (!*lock) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(**lock)));
}

std::expected<FileLock, IoError> FileLock::acquire(const std::filesystem::path& path) {
  auto lock = base::LockFile::acquire(path);
  if (!lock) return std::unexpected(IoError::os(lock.error().error_number));
  return FileLock(std::move(*lock));
}

std::expected<FileLock, IoError> FileLock::acquire_shared(const std::filesystem::path& path) {
  auto lock = base::LockFile::acquire_shared(path);
  if (!lock) return std::unexpected(IoError::os(lock.error().error_number));
  return FileLock(std::move(*lock));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    other.lock_.reset();
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (!lock_) return;
  try {
    LOG_TRACE("snapvault::file_lock", "Releasing lock: " + lock_->path().string());
  } catch (...) {
    // Logging must never keep the lock from being released.
  }
  lock_.reset();
}

}  // namespace snapvault
