#include "base/dev_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace base::log {

bool development_mode(const char* node_env) {
  return node_env != nullptr && std::strcmp(node_env, "development") == 0;
}

std::string dev_log_path(const char* tmpdir, std::int64_t seconds_since_epoch, pid_t pid) {
  std::string dir = tmpdir != nullptr ? std::string(tmpdir) : std::string("/tmp");
  if (seconds_since_epoch < 0) seconds_since_epoch = 0;  // clock before the epoch
  std::string name = fmt::format("dorvil_retrieval.{:016}.{}.log", seconds_since_epoch, pid);
  if (dir.empty()) return name;
  if (dir.back() != '/') dir.push_back('/');
  return dir + name;
}

std::expected<int, std::string> open_dev_log(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(fmt::format("{} is not a regular file owned by this user", path));
  }
  // O_NONBLOCK only kept a planted FIFO from blocking the open; writes to a
  // regular file block as usual.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace base::log
