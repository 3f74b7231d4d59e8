// A whole file mapped read-only into memory.
//
// Thread safety: the mapping is immutable; a `MappedFile` may be read from any
// thread while it lives.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>

#include "snapvault/io_error.hpp"

namespace snapvault::io {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  // Maps the whole file; an empty file gives an empty mapping.
  static std::expected<MappedFile, IoError> open(const std::filesystem::path& path);
  // The same for a file already open (the descriptor stays the caller's):
  // what is mapped is the file the caller holds, whatever its path names now.
  static std::expected<MappedFile, IoError> map(int fd);

  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(base_), size_}; }

  // Drops the pages read so far; the mapping is private and read-only, so
  // they come back from the file when read again.
  void release_pages() const;

 private:
  void* base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace snapvault::io
