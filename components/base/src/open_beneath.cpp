#include "base/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace base {

namespace {

// Set once the kernel has answered ENOSYS: every later open walks.
std::atomic<bool> kernel_lacks_openat2{false};

}  // namespace

std::expected<UniqueFd, int> open_beneath(int dir_fd, std::string_view relative, int flags) {
  if (!kernel_lacks_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const std::string path(relative);
    const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // ENOSYS: an older kernel; EPERM: a seccomp filter that refuses the
    // call itself (openat2 reports refused access as EACCES).
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
    kernel_lacks_openat2.store(true, std::memory_order_relaxed);
  }
  return open_beneath_by_walk(dir_fd, relative, flags);
}

std::expected<UniqueFd, int> open_beneath_by_walk(int dir_fd, std::string_view relative, int flags) {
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

  UniqueFd held;
  int dir = dir_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      // A link to a directory is "not a directory" to a no-follow open; it
      // must fail as openat2 fails on it.
      struct stat st {};
      if (error == ENOTDIR && ::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(ELOOP);
      return std::unexpected(error);
    }
    dir = next.get();
    held = std::move(next);
  }
  UniqueFd file(::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::unexpected(errno);
  return file;
}

std::expected<LinkText, int> read_link_beneath(int dir_fd, std::string_view relative) {
  auto link = open_beneath(dir_fd, relative, O_PATH);
  if (!link) return std::unexpected(link.error());
  LinkText out{};
  if (::fstat(link->get(), &out.status) != 0) return std::unexpected(errno);
  if (!S_ISLNK(out.status.st_mode)) return std::unexpected(EINVAL);
  out.text.resize(static_cast<std::size_t>(out.status.st_size) + 1);
  while (true) {
    const ssize_t n = ::readlinkat(link->get(), "", out.text.data(), out.text.size());
    if (n < 0) return std::unexpected(errno);
    // A result that fills the buffer may have been cut (the link was
    // replaced since the status was read): try a larger one.
    if (static_cast<std::size_t>(n) < out.text.size()) {
      out.text.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.text.resize(out.text.size() * 2);
  }
}

}  // namespace base
