#include "snapvault/io/worktree_root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace snapvault::io {

namespace {

// Set once the kernel has answered ENOSYS: every later open walks.
std::atomic<bool> kernel_lacks_openat2{false};

}  // namespace

WorktreeRoot::WorktreeRoot(const std::filesystem::path& root) {
  FileHandle dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    open_error_ = errno;
    return;
  }
  dir_ = std::make_shared<const FileHandle>(std::move(dir));
}

std::expected<FileHandle, int> WorktreeRoot::open(std::string_view relative, int flags) const {
  if (!dir_) return std::unexpected(open_error_);
  if (!kernel_lacks_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const std::string path(relative);
    const long fd = ::syscall(SYS_openat2, dir_->fd(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return FileHandle(static_cast<int>(fd));
    // ENOSYS: an older kernel; EPERM: a seccomp filter that refuses the
    // call itself (openat2 reports refused access as EACCES).
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
    kernel_lacks_openat2.store(true, std::memory_order_relaxed);
  }
  return open_by_walk(relative, flags);
}

std::expected<FileHandle, int> WorktreeRoot::open_by_walk(std::string_view relative, int flags) const {
  if (!dir_) return std::unexpected(open_error_);
  if (relative.starts_with('/')) return std::unexpected(EXDEV);
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (part == "..") return std::unexpected(EXDEV);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::unexpected(ENOENT);

  FileHandle held;
  int dir = dir_->fd();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    FileHandle next(::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      // A link to a directory is "not a directory" to a no-follow open; it
      // must fail as openat2 fails on it.
      struct stat st {};
      if (error == ENOTDIR && ::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(ELOOP);
      return std::unexpected(error);
    }
    dir = next.fd();
    held = std::move(next);
  }
  FileHandle file(::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::unexpected(errno);
  return file;
}

std::expected<WorktreeRoot::Parent, int> WorktreeRoot::open_parent(std::string_view relative) const {
  if (!dir_) return std::unexpected(open_error_);
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return Parent{FileHandle(), dir_->fd(), relative};
  // Without O_DIRECTORY, so that a final link opens as itself and is told
  // apart from a file by its type, not by a bare ENOTDIR.
  auto dir = open(relative.substr(0, slash), O_PATH);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  if (::fstat(dir->fd(), &st) != 0) return std::unexpected(errno);
  if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  const int fd = dir->fd();
  return Parent{std::move(*dir), fd, relative.substr(slash + 1)};
}

}  // namespace snapvault::io
