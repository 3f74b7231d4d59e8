// The lock that keeps a codebase of the store to one snapshotter, and the
// removal of the codebase directories no snapshotter holds.
//
// A snapshotter holds "<base>/codebases/<uuid>/snapshotter.lock" (an
// exclusive flock on the file at that path, see base/lock_file.hpp) for its
// life. Whoever removes codebase directories (the store's start-up clean-up)
// takes each one's lock first, without waiting, and leaves the directory of a
// live holder alone. A directory it holds it first renames out of the way,
// still holding the lock, and only then removes: a snapshotter that starts
// meanwhile finds no directory and makes a fresh one, instead of locking a
// file inside one about to be removed.
//
// Thread safety: free functions; any threads and processes may call them at
// once.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "snapvault/file_lock.hpp"
#include "snapvault/io_error.hpp"

namespace snapvault::codebase_lock {

// The held lock of `codebase_dir`, which is made (with its parents) when
// missing; nothing when a live snapshotter holds it; or the error.
std::expected<std::optional<FileLock>, IoError> take(const std::filesystem::path& codebase_dir);

struct Removal {
  std::vector<std::filesystem::path> held;                        // kept for their live holders
  std::vector<std::pair<std::filesystem::path, IoError>> failed;  // could not be removed
};

// Removes every entry of `codebases_dir` except the codebase directories a
// live snapshotter holds, then `codebases_dir` itself when that left it
// empty. A link there is removed as a link. A missing `codebases_dir` has
// nothing to remove.
Removal remove_unheld(const std::filesystem::path& codebases_dir);

}  // namespace snapvault::codebase_lock
