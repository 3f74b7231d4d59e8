// Opens the files of a construction one after another, as `hash_file` opens
// a file (read-only, without blocking, not through a final symbolic link).
//
// A long path is opened relative to a directory the opener holds, that of a
// file opened before: for a file in it, or below it, the kernel looks up only
// the names that differ, so a walk down a chain of thousands of directories
// no longer looks up each file's whole path. The opener holds the file's own
// directory instead once the rest below grows long, or when the file lies
// elsewhere. Short paths are opened whole, as a second open of their
// directory would cost more than it saves. A file opens as its whole path
// would: where the directory cannot be opened the whole path is tried, and a
// path the system's limit refuses is refused here too.
//
// Thread safety: one opener belongs to one thread at a time.
#pragma once

#include <fcntl.h>

#include <string>

#include "base/file.hpp"

namespace merkle_tree {

// How a workspace file is opened to be hashed.
inline constexpr int kHashOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

class FileOpener {
 public:
  // A descriptor of the file, or -1 with errno set.
  int open(const std::string& path);

 private:
  std::string dir_;  // the directory `dir_fd_` holds, as the text it was opened by
  base::UniqueFd dir_fd_;
};

}  // namespace merkle_tree
