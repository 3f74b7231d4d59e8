// Files the store writes: an owned descriptor, a buffered writer over it and
// exclusively created temporary files.
//
// A temporary file is named ".tmp" followed by six random letters and digits
// in the directory it will be renamed within, and created exclusively, so
// concurrent writers never share one. Nothing is synced to stable storage.
//
// Thread safety: values used by one thread at a time.
#pragma once

#include <cstdint>
#include <utility>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "snapvault/io_error.hpp"

namespace snapvault::io {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, reporting the close error.
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

// Opens a regular file for reading. Anything else (a FIFO, a device, a
// directory) is refused with `InvalidInput` before a read could block or
// never end: the store reads files a workspace can plant.
std::expected<FileHandle, IoError> open_for_reading(const std::filesystem::path& path);
// The whole content of a regular file, opened as above.
std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path);
// What is left to read of an open file (an interrupted read is retried).
std::expected<std::string, IoError> read_to_end(int fd);

// Writes every byte (an interrupted write is retried; a write that accepts
// nothing fails with "failed to write whole buffer").
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes);
// Positioned form of `write_all`.
std::expected<void, IoError> pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

struct TempFile {
  FileHandle file;
  std::filesystem::path path;
};

// Creates ".tmp" + 6 random characters in `dir`, exclusively.
std::expected<TempFile, IoError> create_temp_file(const std::filesystem::path& dir);

// An output buffer over a file. Dropping it flushes what it still holds: an
// interrupted write is retried, a write that accepts no bytes fails with
// "failed to write the buffered data", and an error of that flush is dropped.
class BufferedFile {
 public:
  BufferedFile(FileHandle file, std::filesystem::path path, std::size_t capacity = 8192);
  BufferedFile(BufferedFile&&) = default;
  BufferedFile& operator=(BufferedFile&&) = default;
  ~BufferedFile();

  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, IoError> flush();
  // Flushes and hands out the bare file; the writer is empty afterwards.
  std::expected<FileHandle, IoError> into_file();
  // Drops what is buffered and cuts the file to `length` bytes, writing on
  // from there.
  std::expected<void, IoError> cut_to(std::uint64_t length);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::expected<void, IoError> flush_buffer();

  FileHandle file_;
  std::filesystem::path path_;
  std::vector<std::uint8_t> buffer_;
  std::size_t capacity_;
};

}  // namespace snapvault::io
