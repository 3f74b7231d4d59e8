#include "snapvault/io/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "snapvault/io/buffered_file.hpp"

namespace snapvault::io {

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) ::munmap(base_, size_);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

std::expected<MappedFile, IoError> MappedFile::open(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return map(file->fd());
}

std::expected<MappedFile, IoError> MappedFile::map(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os());
  MappedFile out;
  if (st.st_size <= 0) return out;
  void* base = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (base == MAP_FAILED) return std::unexpected(IoError::last_os());
  out.base_ = base;
  out.size_ = static_cast<std::size_t>(st.st_size);
  return out;
}

void MappedFile::release_pages() const {
  if (base_ != nullptr) ::madvise(base_, size_, MADV_DONTNEED);
}

}  // namespace snapvault::io
