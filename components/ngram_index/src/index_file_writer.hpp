// A write-only file behind a fixed-size buffer.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ngram_index/index_error.hpp"

namespace varno {

class BufferedFileWriter {
 public:
  explicit BufferedFileWriter(std::size_t buffer_size) { buffer_.reserve(buffer_size); }
  ~BufferedFileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

  // Creates or truncates `path` (mode 0666 before the umask).
  std::expected<void, IndexError> create(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return std::unexpected(IndexError::io_errno(errno));
    return {};
  }

  std::expected<void, IndexError> write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > buffer_.capacity()) {
      if (auto r = flush(); !r) return r;
      if (bytes.size() >= buffer_.capacity()) return write_all(bytes);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  std::expected<void, IndexError> flush() {
    auto r = write_all(std::string_view(buffer_.data(), buffer_.size()));
    buffer_.clear();
    return r;
  }

  // Flushes and closes the file.
  std::expected<void, IndexError> finish() {
    if (auto r = flush(); !r) return r;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(IndexError::io_errno(errno));
    return {};
  }

 private:
  std::expected<void, IndexError> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IndexError::io_errno(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd_ = -1;
  std::vector<char> buffer_;
};

}  // namespace varno
