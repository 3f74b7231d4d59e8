#include "snapvault/io/worktree_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/open_beneath.hpp"

namespace snapvault::io {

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
  auto fd = base::open_beneath(dir_->fd(), relative, flags);
  if (!fd) return std::unexpected(fd.error());
  return FileHandle(fd->release());
}

std::expected<FileHandle, int> WorktreeRoot::open_by_walk(std::string_view relative, int flags) const {
  if (!dir_) return std::unexpected(open_error_);
  auto fd = base::open_beneath_by_walk(dir_->fd(), relative, flags);
  if (!fd) return std::unexpected(fd.error());
  return FileHandle(fd->release());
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
