// How libgit2's line diff treats a path, as its diff driver for the path
// decides: the path's "diff" attribute unset (or "binary") makes it binary,
// set makes it text, a driver name defers to "diff.<name>.binary" (true:
// binary, false: text), and anything else leaves it to the contents. The
// answer is the diff option flags the driver adds (none, force binary or
// force text), remembered per path and driver name for one walk down a
// chain: the library would read the attribute files again for every file.
//
// Most repositories say nothing of diffs but driver names: before asking
// for each path, a commit's attribute files (the worktree's on the way to
// its changed paths, info/attributes, core.attributesFile or the user's,
// the system's) are read as plain text, and when none of them can give a
// path more than a driver name without "diff.<name>.binary", the contents
// decide for every path. Any line this reading cannot tell about (a macro,
// "binary", any other use of "diff", a quoted pattern), and any attribute
// file that is not a regular file, leaves the decision to the library.
//
// Thread safety: belongs to one walk; runs on the calling thread with the
// repository handle held exclusively.
#pragma once

#include <git2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "git_access/git_error.hpp"

namespace varno::git::detail {

class DiffDrivers {
 public:
  // The flags for `path`; libgit2's error text when its attributes cannot
  // be read.
  GitResult<std::uint32_t> flags_for(git_repository& repo, const std::string& path);

  // Whether every path below the worktree-relative directories `dirs` ("":
  // the root) takes no flags, by the reading above.
  bool contents_decide(git_repository& repo, const std::vector<std::string>& dirs);

 private:
  std::uint32_t named(git_repository& repo, const std::string& name);
  bool names_only_drivers(git_repository& repo, const std::string& path);
  bool line_names_only_drivers(git_repository& repo, std::string_view line);

  struct Scanned {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool only_drivers = false;
  };
  std::unordered_map<std::string, std::uint32_t> by_path_;
  std::unordered_map<std::string, std::uint32_t> by_name_;
  std::unordered_map<std::string, Scanned> scanned_;
  std::vector<std::string> outside_files_;  // of the repository and the user; found once per walk
  bool outside_known_ = false;
};

}  // namespace varno::git::detail
