#include "codebase_snapshot_watch/inotify_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/file.hpp"
#include "base/path.hpp"
#include "base/thread.hpp"

namespace codebase_snapshot_watch {
namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF;

using Item = std::expected<Notification, WatchError>;

Notification notification(NotificationKind kind, std::string path) {
  Notification n;
  n.kind = kind;
  n.paths.push_back(std::move(path));
  return n;
}

// A directory that vanished or was replaced while being watched: nothing to
// watch any more, and no failure.
bool vanished(int error_number) { return error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP; }

}  // namespace

struct InotifyWatcher::State {
  struct Watch {
    std::string path;
    std::vector<std::string> roots;  // the watched roots that cover it
  };

  base::UniqueFd inotify;
  base::UniqueFd wake;
  Handler handler;
  std::thread thread;

  std::mutex mutex;  // guards everything below
  std::unordered_map<int, Watch> watches;
  std::set<std::string> roots;

  // Watches `dir` and every directory below it for `root`. With `report`,
  // every entry found below `dir` is reported as created. The root's own
  // failures are errors; a subdirectory that vanished meanwhile is skipped.
  std::expected<void, WatchError> add_tree(const std::string& dir, const std::string& root, bool follow_dir,
                                           std::vector<Item>* report) {
    std::vector<std::string> pending{dir};
    bool first = true;
    while (!pending.empty()) {
      std::string path = std::move(pending.back());
      pending.pop_back();
      const std::uint32_t mask = kEvents | IN_ONLYDIR | ((first && follow_dir) ? 0 : IN_DONT_FOLLOW);
      const int wd = ::inotify_add_watch(inotify.get(), path.c_str(), mask);
      if (wd < 0) {
        const int error_number = errno;
        if (error_number == ENOSPC) return std::unexpected(WatchError::watch_limit(path));
        if (!first && vanished(error_number)) continue;
        return std::unexpected(WatchError::os(error_number, "inotify_add_watch", path));
      }
      first = false;
      Watch& watch = watches[wd];
      watch.path = path;
      if (std::find(watch.roots.begin(), watch.roots.end(), root) == watch.roots.end()) watch.roots.push_back(root);
      list_subdirectories(path, pending, report);
    }
    return {};
  }

  // Adds the subdirectories of `dir` to `pending` (and reports every entry).
  static void list_subdirectories(const std::string& dir, std::vector<std::string>& pending, std::vector<Item>* report) {
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) return;  // vanished or unreadable: its watch reports what happens to it
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      std::string child = base::path::join(dir, name);
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (report != nullptr) report->push_back(notification(NotificationKind::Create, child));
      if (is_dir) pending.push_back(std::move(child));
    }
    ::closedir(stream);
  }

  // Drops `root` from every watch; watches no other root covers are removed.
  void release_root(std::string_view root) {
    for (auto it = watches.begin(); it != watches.end();) {
      auto& covering = it->second.roots;
      std::erase(covering, root);
      if (covering.empty()) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A directory moved away (or out of the tree): its watches and those below
  // it would report stale paths. A move within the tree watches it again
  // under its new name when the IN_MOVED_TO arrives.
  void forget_subtree(const std::string& dir) {
    for (auto it = watches.begin(); it != watches.end();) {
      if (base::path::starts_with(it->second.path, dir)) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Turns one kernel event into notifications, keeping the watches current.
  void translate(const inotify_event& event, std::vector<Item>& out) {
    if (event.mask & IN_Q_OVERFLOW) {
      Notification lost;
      lost.rescan = true;
      out.push_back(std::move(lost));
      // Directories created in the lost events have no watch yet; without
      // one, their later changes would be lost for good.
      for (const auto& root : roots)
        if (auto added = add_tree(root, root, true, nullptr); !added) out.push_back(std::unexpected(added.error()));
      return;
    }
    auto found = watches.find(event.wd);
    if (found == watches.end()) return;  // a watch removed meanwhile
    if (event.mask & IN_IGNORED) {
      watches.erase(found);
      return;
    }
    const Watch& watch = found->second;
    const std::string path = event.len > 0 && event.name[0] != '\0' ? base::path::join(watch.path, event.name)
                                                                     : watch.path;
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      out.push_back(notification(NotificationKind::Create, path));
      if (is_dir) {
        const std::vector<std::string> covering = watch.roots;  // `watch` may move while adding
        for (const auto& root : covering)
          if (auto added = add_tree(path, root, false, root == covering.front() ? &out : nullptr); !added)
            out.push_back(std::unexpected(added.error()));
      }
    } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
      out.push_back(notification(NotificationKind::Modify, path));
    } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
      out.push_back(notification(NotificationKind::Remove, path));
      if (is_dir && (event.mask & IN_MOVED_FROM)) forget_subtree(path);
    } else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // Below a root the parent directory reports it; a root has no parent here.
      if (roots.contains(path)) out.push_back(notification(NotificationKind::Remove, path));
    }
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler(std::unexpected(WatchError::os(errno, "poll inotify")));
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler(std::unexpected(WatchError::os(errno, "read inotify events")));
        return;
      }
      std::vector<Item> items;
      {
        std::lock_guard lock(mutex);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          translate(*event, items);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      for (auto& item : items) handler(std::move(item));
    }
  }
};

InotifyWatcher::InotifyWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<InotifyWatcher>, WatchError> InotifyWatcher::create(Handler handler) {
  auto state = std::make_shared<State>();
  state->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->inotify) return std::unexpected(WatchError::os(errno, "inotify_init1"));
  state->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state->wake) return std::unexpected(WatchError::os(errno, "eventfd"));
  state->handler = std::move(handler);
  auto thread = base::spawn_thread("file-watcher", [raw = state.get()] { raw->run(); });
  if (!thread) return std::unexpected(WatchError::os(EAGAIN, "start the file watcher thread: " + thread.error()));
  state->thread = std::move(*thread);
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(state)));
}

InotifyWatcher::~InotifyWatcher() {
  const std::uint64_t one = 1;
  if (::write(state_->wake.get(), &one, sizeof one) < 0) {
    // The counter cannot overflow from one write; nothing else can fail here.
  }
  if (state_->thread.joinable()) state_->thread.join();
}

std::expected<void, WatchError> InotifyWatcher::watch(const std::string& root) {
  std::lock_guard lock(state_->mutex);
  if (state_->roots.contains(root)) return {};
  if (auto added = state_->add_tree(root, root, true, nullptr); !added) {
    state_->release_root(root);
    return added;
  }
  state_->roots.insert(root);
  return {};
}

std::expected<void, WatchError> InotifyWatcher::unwatch(std::string_view root) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->roots.find(std::string(root));
  if (found == state_->roots.end()) return std::unexpected(WatchError::not_watched(std::string(root)));
  state_->roots.erase(found);
  state_->release_root(root);
  return {};
}

}  // namespace codebase_snapshot_watch
