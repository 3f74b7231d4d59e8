#include "snapvault/io/buffered_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace snapvault::io {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> FileHandle::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::last_os());
  return {};
}

std::expected<FileHandle, IoError> open_for_reading(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; it
  // changes nothing for the regular files that get past the check.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::unexpected(IoError::last_os());
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(IoError::last_os());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "not a regular file: " + path.string()));
  return file;
}

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_to_end(file->fd());
}

std::expected<std::string, IoError> read_to_end(int fd) {
  std::string out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    if (n == 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

namespace {

std::expected<void, IoError> write_loop(int fd, std::span<const std::uint8_t> bytes, const char* zero_text) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, zero_text));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

char random_name_char(std::mt19937_64& rng) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return kAlphabet[std::uniform_int_distribution<int>(0, 61)(rng)];
}

}  // namespace

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_loop(fd, bytes, "failed to write whole buffer");
}

std::expected<void, IoError> pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<TempFile, IoError> create_temp_file(const std::filesystem::path& dir) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += random_name_char(rng);
    std::filesystem::path path = dir / name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{FileHandle(fd), std::move(path)};
    if (errno == EEXIST || errno == EINTR) continue;
    return std::unexpected(IoError::last_os());
  }
  return std::unexpected(IoError::custom(IoErrorKind::AlreadyExists, "too many temporary files exist"));
}

BufferedFile::BufferedFile(FileHandle file, std::filesystem::path path, std::size_t capacity)
    : file_(std::move(file)), path_(std::move(path)), capacity_(capacity) {
  buffer_.reserve(capacity_);
}

BufferedFile::~BufferedFile() {
  // What the writer still holds is written out; nobody is left to hear of a
  // failure, so it is dropped.
  if (file_ && !buffer_.empty()) (void)flush_buffer();
}

std::expected<void, IoError> BufferedFile::flush_buffer() {
  auto written = write_loop(file_.fd(), buffer_, "failed to write the buffered data");
  buffer_.clear();
  return written;
}

std::expected<void, IoError> BufferedFile::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto flushed = flush_buffer(); !flushed) return flushed;
  }
  if (bytes.size() >= capacity_) return write_all(file_.fd(), bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, IoError> BufferedFile::flush() {
  if (buffer_.empty()) return {};
  return flush_buffer();
}

std::expected<void, IoError> BufferedFile::cut_to(std::uint64_t length) {
  buffer_.clear();
  if (::ftruncate(file_.fd(), static_cast<off_t>(length)) != 0) return std::unexpected(IoError::last_os());
  if (::lseek(file_.fd(), static_cast<off_t>(length), SEEK_SET) < 0) return std::unexpected(IoError::last_os());
  return {};
}

std::expected<FileHandle, IoError> BufferedFile::into_file() {
  if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
  return std::move(file_);
}

}  // namespace snapvault::io
