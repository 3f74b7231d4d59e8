// The watcher against inotifywait (inotify-tools) watching the same tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "codebase_snapshot_watch/inotify_watcher.hpp"
#include "test_support/scratch.hpp"

namespace codebase_snapshot_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScratchDir;
using test_support::write_file;

// What a handler saw, as "KIND path" lines.
class Seen {
 public:
  InotifyWatcher::Handler handler() {
    return [this](std::expected<Notification, WatchError> item) {
      std::lock_guard lock(mutex_);
      if (!item) {
        lines_.push_back("ERROR " + item.error().message());
      } else if (item->rescan) {
        lines_.push_back("RESCAN");
      } else {
        static const char* kNames[] = {"Create", "Modify", "Remove", "Access", "Other"};
        for (const auto& p : item->paths) lines_.push_back(std::string(kNames[int(item->kind)]) + " " + p);
      }
      changed_.notify_all();
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::vector<std::string> without_repeats(std::vector<std::string> lines) {
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

// inotifywait -m -r on `dir`, running until destroyed.
class InotifyWait {
 public:
  InotifyWait(const fs::path& dir, const fs::path& out) : out_(out) {
    const fs::path err = out.string() + ".err";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string o = out.string(), e = err.string(), d = dir.string();
      std::freopen(e.c_str(), "w", stderr);
      ::execlp("inotifywait", "inotifywait", "-m", "-r", "-e", "create,modify,attrib,delete,moved_from,moved_to",
               "--format", "%e %w%f", "-o", o.c_str(), d.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 3000; ++i) {
      if (test_support::read_file(err).find("Watches established.") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~InotifyWait() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until it reported `line` (in our notation).
  bool wait_for(const std::string& line) const {
    for (int i = 0; i < 3000; ++i) {
      auto seen = lines();
      if (std::find(seen.begin(), seen.end(), line) != seen.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Its events in our notation. The kernel merges an event into an identical
  // one still unread, which depends on when each reader reads: compare
  // without repeats.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(out_);
    std::string event, path;
    while (in >> event >> path) {
      const std::string kind = event.substr(0, event.find(','));
      if (kind == "CREATE" || kind == "MOVED_TO") out.push_back("Create " + path);
      else if (kind == "MODIFY" || kind == "ATTRIB") out.push_back("Modify " + path);
      else if (kind == "DELETE" || kind == "MOVED_FROM") out.push_back("Remove " + path);
      else out.push_back("? " + event + " " + path);
    }
    return without_repeats(out);
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

TEST(InotifyWatcher, AgreesWithInotifywait) {
  if (std::system("command -v inotifywait >/dev/null") != 0) GTEST_SKIP() << "inotify-tools is not installed";
  ScratchDir dir;
  ScratchDir scratch;
  write_file(dir / "old/kept.txt", "kept");
  write_file(dir / "old/deeper/d.txt", "d");

  Seen seen;
  auto watcher = InotifyWatcher::create(seen.handler());
  ASSERT_TRUE(watcher) << watcher.error().message();
  ASSERT_TRUE((*watcher)->watch(dir.path().string()));
  InotifyWait peer(dir.path(), scratch / "peer.log");

  const auto settle = [] { std::this_thread::sleep_for(150ms); };
  write_file(dir / "a.txt", "one");                       // create + modify
  settle();
  { std::ofstream(dir / "a.txt", std::ios::app) << "two"; }  // modify
  fs::create_directory(dir / "new");                        // create (directory)
  // Both must watch it before anything happens inside it.
  ASSERT_TRUE(seen.wait_for("Create " + (dir / "new").string()));
  ASSERT_TRUE(peer.wait_for("Create " + (dir / "new").string()));
  settle();
  write_file(dir / "new/b.txt", "b");                     // inside a directory created after the watch
  settle();
  fs::rename(dir / "a.txt", dir / "new/c.txt");           // rename: old name removed, new one created
  fs::permissions(dir / "old/kept.txt", fs::perms::owner_read);  // attributes
  write_file(dir / "old/deeper/d.txt", "dd");             // below a directory present at the start
  fs::remove(dir / "new/b.txt");                           // delete
  { std::ifstream in(dir / "old/kept.txt"); std::string s; in >> s; }  // a read: nothing
  // Each gets the events in the order they happened: once each has the
  // last one, each has all.
  ASSERT_TRUE(seen.wait_for("Remove " + (dir / "new/b.txt").string()));
  ASSERT_TRUE(peer.wait_for("Remove " + (dir / "new/b.txt").string()));

  auto ours = without_repeats(seen.lines());
  auto theirs = peer.lines();
  EXPECT_EQ(ours, theirs);
  EXPECT_GE(ours.size(), 9u);
}

TEST(InotifyWatcher, FollowsNewAndMovedDirectories) {
  ScratchDir dir;
  ScratchDir outside;
  Seen seen;
  auto watcher = InotifyWatcher::create(seen.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.path().string()));

  // A tree moved in whole: its contents are reported and then watched.
  write_file(outside / "tree/sub/x.txt", "x");
  fs::rename(outside / "tree", dir / "tree");
  ASSERT_TRUE(seen.wait_for("Create " + (dir / "tree/sub/x.txt").string()));
  write_file(dir / "tree/sub/y.txt", "y");
  ASSERT_TRUE(seen.wait_for("Create " + (dir / "tree/sub/y.txt").string()));

  // Renamed within the tree: events come under the new name.
  fs::rename(dir / "tree", dir / "renamed");
  ASSERT_TRUE(seen.wait_for("Create " + (dir / "renamed").string()));
  write_file(dir / "renamed/sub/z.txt", "z");
  ASSERT_TRUE(seen.wait_for("Create " + (dir / "renamed/sub/z.txt").string()));

  // Moved out: nothing more from it.
  fs::rename(dir / "renamed", outside / "gone");
  ASSERT_TRUE(seen.wait_for("Remove " + (dir / "renamed").string()));
  write_file(outside / "gone/sub/w.txt", "w");
  std::this_thread::sleep_for(200ms);
  for (const auto& line : seen.lines()) {
    EXPECT_EQ(line.find("w.txt"), std::string::npos) << line;
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  }
}

TEST(InotifyWatcher, NestedRootsAndUnwatch) {
  ScratchDir dir;
  fs::create_directories(dir / "inner/deep");
  Seen seen;
  auto watcher = InotifyWatcher::create(seen.handler());
  ASSERT_TRUE(watcher);
  const std::string outer = dir.path().string(), inner = (dir / "inner").string();
  ASSERT_TRUE((*watcher)->watch(outer));
  ASSERT_TRUE((*watcher)->watch(inner));
  ASSERT_TRUE((*watcher)->watch(outer));  // again: nothing changes

  ASSERT_TRUE((*watcher)->unwatch(outer));
  write_file(dir / "top.txt", "t");
  write_file(dir / "inner/deep/kept.txt", "k");
  ASSERT_TRUE(seen.wait_for("Create " + (dir / "inner/deep/kept.txt").string()));
  ASSERT_TRUE((*watcher)->unwatch(inner));
  write_file(dir / "inner/after.txt", "a");
  std::this_thread::sleep_for(200ms);
  for (const auto& line : seen.lines()) {
    EXPECT_EQ(line.find("top.txt"), std::string::npos) << line;
    EXPECT_EQ(line.find("after.txt"), std::string::npos) << line;
  }
  auto again = (*watcher)->unwatch(inner);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "path is not watched: " + inner);

  auto missing = (*watcher)->watch((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "inotify_add_watch " + (dir / "missing").string() + ": No such file or directory (os error 2)");
}

TEST(InotifyWatcher, KernelQueueOverflowIsARescanRequestAndWatchesAgain) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  std::size_t limit = 0;
  if (!(limit_file >> limit) || limit > 100000) GTEST_SKIP() << "kernel queue too large to overflow quickly";
  ScratchDir dir;
  // The handler holds the event thread on its first notification while the
  // kernel queue fills up.
  std::mutex gate;
  Seen seen;
  auto record = seen.handler();
  auto watcher = InotifyWatcher::create([&](std::expected<Notification, WatchError> item) {
    { std::lock_guard wait(gate); }
    record(std::move(item));
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.path().string()));
  // Destroyed before the watcher, whose destruction waits for the handler.
  std::unique_lock<std::mutex> closed(gate);
  // One read before the handler stops the thread takes up to 64 KiB of events.
  for (std::size_t i = 0; i < limit + 4096; ++i) {
    std::ofstream((dir / ("f" + std::to_string(i))).string());
  }
  // Created while the queue is full: its own creation is lost.
  std::filesystem::create_directory(dir / "late");
  closed.unlock();
  ASSERT_TRUE(seen.wait_for("RESCAN", 30s));
  // Watched all the same once the overflow was seen.
  write_file(dir / "late/x.txt", "x");
  EXPECT_TRUE(seen.wait_for("Create " + (dir / "late/x.txt").string()));
}

}  // namespace
}  // namespace codebase_snapshot_watch
