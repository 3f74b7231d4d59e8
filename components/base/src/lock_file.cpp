#include "base/lock_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace base {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// flock(2) with EINTR retried; true when granted, false when a non-blocking
// request met a conflicting lock.
std::expected<bool, std::error_code> apply(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && (operation & LOCK_NB) != 0) return false;
    return std::unexpected(last_error());
  }
}

std::expected<void, std::error_code> apply_blocking(int fd, int operation) {
  auto granted = apply(fd, operation);
  if (!granted) return std::unexpected(granted.error());
  return {};
}

}  // namespace

std::expected<LockFile, std::error_code> LockFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return LockFile(fd);
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<bool, std::error_code> LockFile::try_lock_exclusive() { return apply(fd_, LOCK_EX | LOCK_NB); }
std::expected<bool, std::error_code> LockFile::try_lock_shared() { return apply(fd_, LOCK_SH | LOCK_NB); }
std::expected<void, std::error_code> LockFile::lock_exclusive() { return apply_blocking(fd_, LOCK_EX); }
std::expected<void, std::error_code> LockFile::lock_shared() { return apply_blocking(fd_, LOCK_SH); }
std::expected<void, std::error_code> LockFile::unlock() { return apply_blocking(fd_, LOCK_UN); }

}  // namespace base
