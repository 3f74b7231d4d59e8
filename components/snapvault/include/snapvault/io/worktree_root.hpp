// Opening worktree files beneath the worktree root, following no link.
//
// The snapshot stores what lies inside the worktree and nothing else: a file
// reached through a symbolic link to a directory (anywhere on its path) could
// lie outside it, and a link swapped in between the plan and the read must not
// make us store or upload what it points to. A `WorktreeRoot` holds the root
// directory open and resolves root-relative paths against it with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); on a kernel without openat2
// it walks the path one directory at a time with O_NOFOLLOW instead. Either
// way a link anywhere on the path fails the open with ELOOP, the final
// component included; `open_parent` lets a caller that stores links as links
// tell a final link (read it with readlinkat in the parent) from one on the
// way (the path does not exist for the snapshot). Paths are relative, with
// "/" separators; an absolute path or one that climbs out of the root fails
// with EXDEV (the walk refuses every "..": worktree paths have none).
//
// A root that cannot be opened is remembered: every open then fails with the
// errno of that failure.
//
// Thread safety: copies share one read-only descriptor; any number of threads
// may open through one root at once.
#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "snapvault/io/buffered_file.hpp"

namespace snapvault::io {

class WorktreeRoot {
 public:
  WorktreeRoot() = default;  // no root: every open fails with EBADF
  explicit WorktreeRoot(const std::filesystem::path& root);

  // The opened file, or the errno of the failure. `flags` are open(2) flags;
  // O_NOFOLLOW and O_CLOEXEC are always added (so with O_PATH a final link
  // opens as itself, as with open(2)).
  std::expected<FileHandle, int> open(std::string_view relative, int flags) const;

  // The directory holding the last component of `relative`, opened beneath
  // the root as above (the root itself for a single component), and the name
  // of that component within it.
  struct Parent {
    FileHandle owned;  // empty when the parent is the root
    int fd = -1;
    std::string_view name;
  };
  std::expected<Parent, int> open_parent(std::string_view relative) const;

  // The one-directory-at-a-time resolution, used where openat2 is missing;
  // public so that both ways can be checked against each other.
  std::expected<FileHandle, int> open_by_walk(std::string_view relative, int flags) const;

 private:
  std::shared_ptr<const FileHandle> dir_;
  int open_error_ = EBADF;
};

}  // namespace snapvault::io
