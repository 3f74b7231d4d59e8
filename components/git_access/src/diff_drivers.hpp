// How libgit2's line diff treats a path, as its diff driver for the path
// decides: the path's "diff" attribute unset (or "binary") makes it binary,
// set makes it text, a driver name defers to "diff.<name>.binary" (true:
// binary, false: text), and anything else leaves it to the contents. The
// answer is the diff option flags the driver adds (none, force binary or
// force text), remembered per path and driver name for one walk down a
// chain: the library would ask the attribute files again for every file.
//
// Thread safety: belongs to one walk; runs on the calling thread with the
// repository handle held exclusively.
#pragma once

#include <git2.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "git_access/git_error.hpp"

namespace varno::git::detail {

class DiffDrivers {
 public:
  // The flags for `path`; libgit2's error text when its attributes cannot
  // be read.
  GitResult<std::uint32_t> flags_for(git_repository& repo, const std::string& path);

 private:
  std::uint32_t named(git_repository& repo, const std::string& name);

  std::unordered_map<std::string, std::uint32_t> by_path_;
  std::unordered_map<std::string, std::uint32_t> by_name_;
};

}  // namespace varno::git::detail
