// File descriptors and file writing.
//
// `UniqueFd` owns one descriptor and closes it once. `FileWriter` writes a
// file through a fixed-size buffer: every write either lands in the buffer
// or goes to the file whole (short writes and EINTR are retried); errors
// come back as the system's error code, for the caller to word. `write_file`
// is the one-shot form.
//
// Thread safety: a `UniqueFd` or `FileWriter` belongs to one thread at a
// time; the functions have no shared state.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (its error is lost) and takes `fd`.
  void reset(int fd = -1);
  // Closes the descriptor held, reporting the error of close(2).
  std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, retrying short writes and EINTR.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

class FileWriter {
 public:
  explicit FileWriter(std::size_t buffer_size) { buffer_.reserve(buffer_size); }

  // Creates or truncates `path` (mode 0666 before the umask).
  std::expected<void, std::error_code> create(const std::filesystem::path& path);

  std::expected<void, std::error_code> write(std::string_view bytes);
  std::expected<void, std::error_code> flush();
  // Flushes and closes the file.
  std::expected<void, std::error_code> finish();

 private:
  UniqueFd fd_;
  std::vector<char> buffer_;
};

// Creates or truncates `path` (mode 0666 before the umask) and writes
// `bytes` to it. On failure a partial file may remain.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace base
