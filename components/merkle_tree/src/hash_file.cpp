#include "merkle_tree/hash_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.hpp"
#include "base/os_error.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "dorvilignore/dorvilignore.hpp"
#include "merkle_tree/file_opener.hpp"

namespace merkle_tree {

namespace {

constexpr std::size_t kReadUnit = 65536;

HashError error(HashError::Kind kind, std::string text) { return HashError{kind, std::move(text)}; }

// Opens `path` one directory at a time below `root`, following no symbolic
// link there; -1 with errno set on failure.
int open_below(const std::string& path, std::string_view root) {
  const auto rel = base::path::strip_prefix(path, root);
  if (!rel) return ::open(path.c_str(), kHashOpenFlags);
  const auto parts = base::path::components(*rel);
  if (parts.empty()) return ::open(path.c_str(), kHashOpenFlags);
  int dir = ::open(std::string(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    const int next = parts[i].is_normal()
                         ? ::openat(dir, std::string(parts[i].text).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : (errno = ELOOP, -1);
    const int saved = errno;
    ::close(dir);
    errno = saved;
    dir = next;
  }
  if (dir < 0) return -1;
  const int fd = ::openat(dir, std::string(parts.back().text).c_str(), kHashOpenFlags);
  const int saved = errno;
  ::close(dir);
  errno = saved;
  return fd;
}

}  // namespace

HashError metadata_error(int os_error) { return error(HashError::Kind::Metadata, base::os_error_text(os_error)); }

namespace {

FileHash too_large(std::uint64_t size) {
  return std::unexpected(error(HashError::Kind::TooLarge, "file with " + std::to_string(size) + " bytes is too large"));
}

FileHash open_failure(int os_error) {
  return std::unexpected(error(HashError::Kind::Open, "Failed to open file: " + base::os_error_text(os_error)));
}

// Hashes an open file; `size_known` says the caller already held the size
// against the limit, otherwise the open file's size is.
FileHash hash_fd(const base::UniqueFd& fd, bool size_known) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return open_failure(errno);
  // A directory fails on its first read below, as it always has; anything
  // else that is not a regular file could block or is not workspace content.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return std::unexpected(error(HashError::Kind::NotRegular, "Failed to open file: not a regular file"));
  if (!size_known && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > dorvilignore::kMaxFileSize)
    return too_large(static_cast<std::uint64_t>(st.st_size));

  char buf[kReadUnit];
  // One buffer per thread: a construction hashes tens of thousands of files.
  thread_local std::string text;
  text.reserve(kReadUnit + 4);
  base::Utf8LossyDecoder decoder(/*strip_bom=*/true);
  Sha256 sha;
  std::uint64_t remaining = dorvilignore::kMaxFileSize;
  for (;;) {
    ssize_t n = 0;
    if (remaining > 0) {
      n = ::read(fd.get(), buf, std::min<std::uint64_t>(kReadUnit, remaining));
      if (n < 0) return std::unexpected(error(HashError::Kind::Read, "Failed to read file: " + base::os_error_text(errno)));
    }
    text.clear();
    if (n == 0) {
      decoder.finish(text);
      sha.update(text);
      break;
    }
    remaining -= static_cast<std::uint64_t>(n);
    decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)), text);
    sha.update(text);
  }
  return sha.finish();
}

}  // namespace

FileHash hash_file(const std::string& path, std::uint64_t size, std::string_view no_links_below) {
  if (size > dorvilignore::kMaxFileSize) return too_large(size);
  const int raw = no_links_below.empty() ? ::open(path.c_str(), kHashOpenFlags) : open_below(path, no_links_below);
  if (raw < 0) return open_failure(errno);
  return hash_fd(base::UniqueFd(raw), /*size_known=*/true);
}

FileHash hash_file(FileOpener& opener, const std::string& path, std::optional<std::uint64_t> size) {
  if (size && *size > dorvilignore::kMaxFileSize) return too_large(*size);
  const int raw = opener.open(path);
  if (raw < 0) return open_failure(errno);
  return hash_fd(base::UniqueFd(raw), /*size_known=*/size.has_value());
}

}  // namespace merkle_tree
