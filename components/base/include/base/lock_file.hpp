// An exclusive advisory lock between processes, held on a lock file; or a
// shared one, which any number of holders may have at once and which only
// excludes exclusive holders.
//
// A `LockFile` owns a descriptor of its own, opened fresh (close-on-exec) for
// each acquisition, on which it holds an exclusive flock(2). The lock lasts
// exactly as long as the value: destroying it closes the descriptor, which
// releases the lock. The file is created when missing (mode 0666 less the
// umask), is never written, truncated or deleted, and stays behind for the
// next holder. Directories are not created.
//
// A lock is held on the file the path names when it is taken: one taken on a
// file that another process removed or replaced meanwhile (a clean-up that
// holds a lock while it removes what the lock guards) would guard nothing,
// since the next holder opens the file now at the path. So an acquisition
// that finds its file gone or replaced after flock opens the path again, and
// a busy file that has left the path is not counted as busy.
//
// flock locks belong to the open file description, so two `LockFile`s on one
// path exclude each other within a process exactly as across processes: a
// thread that already holds a lock must not `acquire` it again (it would wait
// for itself forever). The close-on-exec descriptor keeps a spawned child
// from holding the lock after we drop it.
//
// Thread safety: a `LockFile` is a plain owned value; acquiring on several
// threads at once is safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace base {

// An operating-system error of opening or locking the file.
struct LockFileError {
  int error_number = 0;
  std::string message() const;  // "<strerror text> (os error N)"
};

class LockFile {
 public:
  // The lock, or nothing when another open file description holds it.
  // Never waits; an interrupted flock is retried.
  static std::expected<std::optional<LockFile>, LockFileError> try_acquire(const std::filesystem::path& path);
  // Waits without a time limit until the lock is free.
  static std::expected<LockFile, LockFileError> acquire(const std::filesystem::path& path);
  // A shared lock; waits without a time limit while an exclusive one is held.
  static std::expected<LockFile, LockFileError> acquire_shared(const std::filesystem::path& path);

  // Turns the held exclusive lock into a shared one. Not atomic: another
  // process may take the lock exclusively in between, and this call then
  // waits for it (the file is not checked again).
  std::expected<void, LockFileError> downgrade();

  LockFile(LockFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  LockFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void release() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace base
