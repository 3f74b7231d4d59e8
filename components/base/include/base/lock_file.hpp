// An advisory lock file shared between processes.
//
// `LockFile` opens (creating when missing, mode 0666 before the umask, never
// truncating) a file whose only purpose is to carry a whole-file `flock`
// lock, and keeps its descriptor for the object's life. The descriptor is
// opened close-on-exec, so a child process never inherits the lock. Locks of
// two `LockFile` objects on one path conflict even inside one process, since
// each object has its own open file description. Closing the object releases
// whatever lock it holds; the file itself stays on disk.
//
// Errors are the system's error codes, for the caller to word.
//
// Thread safety: one object belongs to one thread at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>
#include <utility>

namespace base {

class LockFile {
 public:
  // Opens `path` for writing, creating it when missing.
  static std::expected<LockFile, std::error_code> open(const std::filesystem::path& path);

  LockFile() = default;
  LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  explicit operator bool() const { return fd_ >= 0; }

  // Non-blocking attempts: false when another holder's lock conflicts.
  // Converting a held lock is not atomic: the old lock may be dropped before
  // the new one is granted.
  std::expected<bool, std::error_code> try_lock_exclusive();
  std::expected<bool, std::error_code> try_lock_shared();
  // Blocking forms: wait with no time limit until the lock is granted.
  std::expected<void, std::error_code> lock_exclusive();
  std::expected<void, std::error_code> lock_shared();
  std::expected<void, std::error_code> unlock();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace base
