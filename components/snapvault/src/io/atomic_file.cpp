#include "snapvault/io/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "base/error.hpp"
#include "snapvault/io/buffered_file.hpp"

namespace snapvault::io {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, IoError> prepare_parent(const fs::path& dst) {
  fs::path parent = dst.parent_path();
  if (parent.empty() && !dst.has_filename()) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "path has no parent directory: " + dst.string()));
  }
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(IoError::os(ec.value()));
  return parent;
}

// Runs `fill` on a fresh temporary file beside `dst`, then renames it over
// `dst`; the temporary file is removed on any failure.
template <typename Fill>
auto replace_with(const fs::path& dst, Fill fill) -> decltype(fill(std::declval<FileHandle&>())) {
  auto parent = prepare_parent(dst);
  if (!parent) return std::unexpected(parent.error());
  auto temp = create_temp_file(*parent);
  if (!temp) return std::unexpected(temp.error());
  const auto discard = [&](IoError error) {
    temp->file = FileHandle();
    ::unlink(temp->path.c_str());
    return std::unexpected(std::move(error));
  };
  auto filled = fill(temp->file);
  if (!filled) return discard(filled.error());
  if (auto closed = temp->file.close(); !closed) return discard(closed.error());
  if (::rename(temp->path.c_str(), dst.c_str()) != 0) return discard(IoError::last_os());
  return filled;
}

std::expected<std::uint64_t, IoError> copy_content(int from, int to) {
  std::uint64_t total = 0;
  bool kernel_copy = true;
  for (;;) {
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n > 0) {
        total += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return total;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return std::unexpected(IoError::last_os());
      }
      kernel_copy = false;
    }
    std::uint8_t buffer[8192];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n == 0) return total;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    if (auto w = write_all(to, std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n))); !w) {
      return std::unexpected(w.error());
    }
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

std::expected<std::uint64_t, IoError> copy_atomic(const fs::path& src, const fs::path& dst) {
  return replace_with(dst, [&](FileHandle& temp) -> std::expected<std::uint64_t, IoError> {
    // Non-blocking: a FIFO is refused below instead of waiting for a writer.
    FileHandle source(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!source) return std::unexpected(IoError::last_os());
    struct stat st {};
    if (::fstat(source.fd(), &st) != 0) return std::unexpected(IoError::last_os());
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(IoError::custom(IoErrorKind::InvalidInput,
                                             "the source path is neither a regular file nor a symlink to a regular file"));
    }
    auto copied = copy_content(source.fd(), temp.fd());
    if (!copied) return copied;
    if (::fchmod(temp.fd(), st.st_mode & 07777) != 0) return std::unexpected(IoError::last_os());
    return copied;
  });
}

std::expected<void, IoError> write_atomic(const fs::path& dst, std::span<const std::uint8_t> bytes) {
  return replace_with(dst, [&](FileHandle& temp) { return write_all(temp.fd(), bytes); });
}

std::optional<std::uint32_t> mtime_secs(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return std::nullopt;
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_sec > static_cast<time_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_mtim.tv_sec);
}

std::uint64_t now_secs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) base::panic("Unexpected system time");
  return static_cast<std::uint64_t>(now.tv_sec);
}

}  // namespace snapvault::io
