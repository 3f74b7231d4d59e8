// Recursive directory watches over Linux inotify, with an event thread of
// their own.
//
// `watch(root)` watches the root and every directory below it (symbolic
// links are not followed below the root). Directories created or moved in
// later are watched as they appear; since files may land in them before
// their watch exists, each such directory's contents are reported as
// created once it is watched. A directory moved out loses its watches.
//
// Each kernel event becomes one `Notification` for the handler, on the event
// thread, in kernel order:
//   Create  IN_CREATE, IN_MOVED_TO (the new name of a rename)
//   Modify  IN_MODIFY, IN_ATTRIB
//   Remove  IN_DELETE, IN_MOVED_FROM (the old name), a watched root deleted
//           or moved away
//   Other   with `rescan` set: the kernel queue overflowed (IN_Q_OVERFLOW)
//           and events were lost; every root is walked again so that
//           directories created meanwhile are watched from then on
// Reads and opens are not subscribed to, so they cost nothing. Failures of
// the event thread itself (a new directory that cannot be watched, the watch
// limit, a failing read) reach the handler as a `WatchError`.
//
// Thread safety: `watch` and `unwatch` may be called from any thread; the
// handler runs on the event thread only, never concurrently with itself,
// and must not call back into the watcher. Destroying the watcher stops and
// joins the event thread, so it must not be destroyed by the handler.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codebase_snapshot_watch/watch_error.hpp"

namespace codebase_snapshot_watch {

enum class NotificationKind { Create, Modify, Remove, Access, Other };

struct Notification {
  NotificationKind kind = NotificationKind::Other;
  std::vector<std::string> paths;  // absolute
  bool rescan = false;             // events were lost: everything must be rescanned
};

class InotifyWatcher {
 public:
  using Handler = std::function<void(std::expected<Notification, WatchError>)>;

  // Opens an inotify instance and starts the event thread "file-watcher".
  static std::expected<std::unique_ptr<InotifyWatcher>, WatchError> create(Handler handler);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches `root` recursively; watching a root again does nothing. On a
  // failure (the root cannot be watched, a directory below it cannot be
  // watched, the watch limit) nothing of `root` stays watched.
  std::expected<void, WatchError> watch(const std::string& root);
  // Stops watching `root`; directories that another watched root also
  // covers stay watched.
  std::expected<void, WatchError> unwatch(std::string_view root);

 private:
  struct State;
  explicit InotifyWatcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace codebase_snapshot_watch
