#include "base/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace base {

namespace {

std::expected<int, LockFileError> open_lock_file(const std::filesystem::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(LockFileError{errno});
  }
}

// 0 when locked, otherwise the errno of flock.
int lock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::string LockFileError::message() const { return os_error_text(error_number); }

std::expected<std::optional<LockFile>, LockFileError> LockFile::try_acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return std::unexpected(fd.error());
  const int err = lock(*fd, LOCK_EX | LOCK_NB);
  if (err == 0) return std::optional<LockFile>(LockFile(path, *fd));
  ::close(*fd);
  if (err == EWOULDBLOCK) return std::optional<LockFile>();
  return std::unexpected(LockFileError{err});
}

namespace {

std::expected<int, LockFileError> open_and_lock(const std::filesystem::path& path, int operation) {
  auto fd = open_lock_file(path);
  if (!fd) return std::unexpected(fd.error());
  const int err = lock(*fd, operation);
  if (err == 0) return *fd;
  ::close(*fd);
  return std::unexpected(LockFileError{err});
}

}  // namespace

std::expected<LockFile, LockFileError> LockFile::acquire(const std::filesystem::path& path) {
  auto fd = open_and_lock(path, LOCK_EX);
  if (!fd) return std::unexpected(fd.error());
  return LockFile(path, *fd);
}

std::expected<LockFile, LockFileError> LockFile::acquire_shared(const std::filesystem::path& path) {
  auto fd = open_and_lock(path, LOCK_SH);
  if (!fd) return std::unexpected(fd.error());
  return LockFile(path, *fd);
}

std::expected<void, LockFileError> LockFile::downgrade() {
  if (const int err = lock(fd_, LOCK_SH); err != 0) return std::unexpected(LockFileError{err});
  return {};
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace base
