#include "merkle_tree/file_opener.hpp"

#include <linux/limits.h>

#include <string_view>

namespace merkle_tree {

namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// Paths shorter than this are looked up whole.
constexpr std::size_t kLongPath = 256;
// The longest rest below the directory held that is looked up from it
// without holding the file's own directory instead.
constexpr std::size_t kShortRest = 64;

}  // namespace

int FileOpener::open(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // At the system's limit the whole path fails as it always did.
  if (path.size() < kLongPath || path.size() >= PATH_MAX || slash == std::string::npos || slash == 0 ||
      slash + 1 == path.size())
    return ::open(path.c_str(), kHashOpenFlags);
  const std::string_view dir(path.data(), slash);
  if (dir_fd_ && dir == dir_) return ::openat(dir_fd_.get(), path.c_str() + slash + 1, kHashOpenFlags);
  // Resolving "a/b" is resolving "a", then "b" from there: the rest of a
  // path below the directory held is looked up from it, in one call while it
  // is short; a longer one moves the directory held down to the file's.
  const bool below = dir_fd_ && dir.size() > dir_.size() + 1 && dir.starts_with(dir_) && dir[dir_.size()] == '/';
  if (below && path.size() - dir_.size() - 1 <= kShortRest)
    return ::openat(dir_fd_.get(), path.c_str() + dir_.size() + 1, kHashOpenFlags);
  const int fd = below ? ::openat(dir_fd_.get(), std::string(dir.substr(dir_.size() + 1)).c_str(), kDirFlags)
                       : ::open(std::string(dir).c_str(), kDirFlags);
  if (fd < 0) {
    dir_fd_.reset();
    dir_.clear();
    return ::open(path.c_str(), kHashOpenFlags);
  }
  dir_fd_.reset(fd);
  dir_.assign(dir);
  return ::openat(dir_fd_.get(), path.c_str() + slash + 1, kHashOpenFlags);
}

}  // namespace merkle_tree
