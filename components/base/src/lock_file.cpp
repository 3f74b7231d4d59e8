#include "base/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

constexpr int kReplaced = -1;

// 0 when the file at `path` is the one `fd` has open; `kReplaced` when it
// is gone or another file took its place; otherwise the errno of stat.
int still_at_path(int fd, const std::filesystem::path& path) {
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return errno;
  struct stat named{};
  if (::stat(path.c_str(), &named) != 0) return errno == ENOENT ? kReplaced : errno;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino ? 0 : kReplaced;
}

// The descriptor holding the lock, -1 when busy (non-blocking operations
// only), or the error. A lock taken on a file that was removed or replaced
// meanwhile guards nothing: the next holder opens the file now at the path.
// So the lock is taken again on that one, until the file locked is the file
// named.
std::expected<int, LockFileError> open_and_lock(const std::filesystem::path& path, int operation) {
  for (;;) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(fd.error());
    const int err = lock(*fd, operation);
    if (err != 0 && err != EWOULDBLOCK) {
      ::close(*fd);
      return std::unexpected(LockFileError{err});
    }
    // A busy file that left the path was held by whoever removed it, not by
    // a holder of the lock the path names now.
    const int at_path = still_at_path(*fd, path);
    if (err == 0 && at_path == 0) return *fd;
    ::close(*fd);
    if (at_path == kReplaced) continue;
    if (at_path != 0) return std::unexpected(LockFileError{at_path});
    return -1;
  }
}

}  // namespace

std::string LockFileError::message() const { return os_error_text(error_number); }

std::expected<std::optional<LockFile>, LockFileError> LockFile::try_acquire(const std::filesystem::path& path) {
  auto fd = open_and_lock(path, LOCK_EX | LOCK_NB);
  if (!fd) return std::unexpected(fd.error());
  if (*fd < 0) return std::optional<LockFile>();
  return std::optional<LockFile>(LockFile(path, *fd));
}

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
