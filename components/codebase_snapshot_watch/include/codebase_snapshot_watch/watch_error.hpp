// The error of the file watcher: a failed inotify call, the watch limit, or
// an unwatch of a root that is not watched.
//
// Thread safety: a plain value.
#pragma once

#include <string>

namespace codebase_snapshot_watch {

struct WatchError {
  enum class Kind {
    Os,          // `operation` failed with `os_error`
    WatchLimit,  // inotify_add_watch gave ENOSPC: the user's watch limit is reached
    NotWatched,  // unwatch of a root that is not watched
  };
  Kind kind = Kind::Os;
  int os_error = 0;
  std::string operation;  // "inotify_add_watch", "read inotify events", ...
  std::string path;       // the path concerned, when there is one

  static WatchError os(int error_number, std::string operation, std::string path = {}) {
    return {Kind::Os, error_number, std::move(operation), std::move(path)};
  }
  static WatchError watch_limit(std::string path) { return {Kind::WatchLimit, 0, {}, std::move(path)}; }
  static WatchError not_watched(std::string path) { return {Kind::NotWatched, 0, {}, std::move(path)}; }

  // "inotify_add_watch /w/src: Permission denied (os error 13)",
  // "inotify watch limit reached (fs.inotify.max_user_watches) at /w/src",
  // "path is not watched: /w".
  std::string message() const;
};

}  // namespace codebase_snapshot_watch
