#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace base {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, std::error_code> UniqueFd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> FileWriter::create(const std::filesystem::path& path) {
  fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd_) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> FileWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > buffer_.capacity()) {
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= buffer_.capacity()) return write_all(fd_.get(), bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, std::error_code> FileWriter::flush() {
  auto r = write_all(fd_.get(), std::string_view(buffer_.data(), buffer_.size()));
  buffer_.clear();
  return r;
}

std::expected<void, std::error_code> FileWriter::finish() {
  if (auto r = flush(); !r) return r;
  return fd_.close();
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(last_error());
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  return fd.close();
}

}  // namespace base
