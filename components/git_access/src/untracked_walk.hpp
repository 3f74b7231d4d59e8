// The untracked files of a worktree status, walked beside libgit2's status
// run: a copy of the index's paths the walk's threads may read, and the
// walk on a thread of its own.
//
// Thread safety: an `IndexPaths` is immutable once made and read by any
// number of threads; an `UntrackedWalk` belongs to the thread that made it.
#pragma once

#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_repository.hpp"
#include "ignore/git_worktree.hpp"

namespace varno::git::detail {

// What the index holds, by path, for the untracked walk: a sorted copy, so
// that the walk's threads read it without the library.
class IndexPaths {
 public:
  static GitResult<IndexPaths> of(git_repository& repo);

  ignore::IndexedAs at(std::string_view path) const;
  // Whether any path below the directory `dir` is in the index.
  bool holds_below(std::string_view dir) const;
  // Every path once, in byte order.
  const std::vector<std::pair<std::string_view, ignore::IndexedAs>>& entries() const { return entries_; }

 private:
  // The paths one after another in one buffer: a large index copies in a
  // few allocations, not one per path. (A vector's buffer stays where it
  // is when the vector moves, and with it the views into it.)
  std::vector<char> text_;
  std::vector<std::pair<std::string_view, ignore::IndexedAs>> entries_;
};

// The untracked walk on a thread of its own, started at construction; it
// is run on the caller's thread instead when no thread can be started.
class UntrackedWalk {
 public:
  using Result = std::expected<std::vector<std::string>, std::string>;

  // Starts the walk when there are rules (`index` then holds the paths);
  // both must outlive the object.
  UntrackedWalk(const std::optional<ignore::GitWorktree>& rules, const std::optional<IndexPaths>& index);
  // Waits for a walk still running, whatever the caller returns.
  ~UntrackedWalk();
  UntrackedWalk(const UntrackedWalk&) = delete;
  UntrackedWalk& operator=(const UntrackedWalk&) = delete;

  // The untracked files, or why they could not be listed.
  Result wait();

 private:
  Result run() const;

  const std::optional<ignore::GitWorktree>& rules_;
  const std::optional<IndexPaths>& index_;
  std::future<Result> running_;
};

}  // namespace varno::git::detail
