#include "codebase_snapshot_watch/watch_error.hpp"

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/path.hpp"

namespace codebase_snapshot_watch {

std::string WatchError::message() const {
  switch (kind) {
    case Kind::WatchLimit:
      return fmt::format("inotify watch limit reached (fs.inotify.max_user_watches) at {}", base::path::display(path));
    case Kind::NotWatched:
      return fmt::format("path is not watched: {}", base::path::display(path));
    case Kind::Os:
      break;
  }
  if (path.empty()) return fmt::format("{}: {}", operation, base::os_error_text(os_error));
  return fmt::format("{} {}: {}", operation, base::path::display(path), base::os_error_text(os_error));
}

}  // namespace codebase_snapshot_watch
