// Opening a path below a directory without following any symbolic link.
//
// Whoever reads workspace content must read what lies inside the workspace:
// a link, at the end of a path or on the way, may point anywhere (a file
// outside, a device), and one swapped in between a listing and a read must
// not redirect the read. `open_beneath` resolves a relative path against an
// open directory with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); on a
// kernel without openat2 it walks the path one directory at a time with
// O_NOFOLLOW instead. Either way a link anywhere on the path fails the open
// with ELOOP, the final component included, except that O_PATH opens a final
// link as itself (as open(2) does with O_PATH | O_NOFOLLOW), so that its
// text can be read (`read_link_beneath`). Paths are relative with "/"
// separators; an absolute path or one that climbs out of the directory fails
// with EXDEV (the walk refuses every "..").
//
// Thread safety: no shared state but a flag, set once when the kernel turns
// out to lack openat2; any number of threads may open at once.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>

#include "base/file.hpp"

namespace base {

// The file at `relative` below the directory `dir_fd`, opened with `flags`
// (O_NOFOLLOW and O_CLOEXEC are always added), or the errno of the failure.
std::expected<UniqueFd, int> open_beneath(int dir_fd, std::string_view relative, int flags);

// The one-directory-at-a-time resolution, used where openat2 is missing;
// public so that both ways can be checked against each other.
std::expected<UniqueFd, int> open_beneath_by_walk(int dir_fd, std::string_view relative, int flags);

struct LinkText {
  std::string text;    // the link's target, as the link holds it
  struct stat status;  // the link's own status
};

// The link at `relative` below `dir_fd` (resolved as `open_beneath` does),
// or the errno of the failure: ELOOP when a link lies on the way, EINVAL
// when the last component is no link.
std::expected<LinkText, int> read_link_beneath(int dir_fd, std::string_view relative);

}  // namespace base
