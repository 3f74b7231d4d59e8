// One worker per codebase of a store, in the whole process.
//
// Two workers of one codebase would share its store directories, each with
// its own index of the worktree, so that one's snapshots bring back what the
// other saw removed. Registrations are therefore serialised per store
// directory ("<base dir>/codebases/<uuid>", links resolved), whichever
// manager (client) makes them: a registration that finds the codebase's
// worker running and published shares it, sending to the same command
// channel (the worker ends when the last manager has let go of it); one that
// finds it still starting waits until it is published or ends; one that finds
// it retiring (published, every sender gone, still running) waits until it
// ends. A worker that has ended counts as absent. Other processes are kept
// out by the worker's lock file (snapvault's `CodebaseInUse`).
//
// Thread safety: all members may be used from any thread. Lock order: the
// registry's mutex before a life's.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/oneshot.hpp"
#include "codebase_snapshot_manager/codebase_table.hpp"

namespace codebase_snapshot_manager {

class WorkerLife {
 public:
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // The worker's entry is in its first manager's table: other managers may
  // share `commands` from now on.
  void published(const AsyncSnapshotter& commands, std::string root, std::string resolved_path) {
    wake([&] {
      published_ = true;
      commands_ = commands.weak();
      root_ = std::move(root);
      resolved_path_ = std::move(resolved_path);
    });
  }
  // The worker thread has finished.
  void finished() {
    wake([this] { ended_.store(true, std::memory_order_release); });
  }

 private:
  friend class WorkerRegistry;

  template <typename Change>
  void wake(Change change) {
    std::vector<base::rt::OneshotSender<bool>> waiters;
    {
      std::lock_guard lock(mutex_);
      change();
      waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) waiter.send(true);
  }

  std::mutex mutex_;
  bool published_ = false;
  std::weak_ptr<const snapvault::CommandSender> commands_;
  std::string root_, resolved_path_;
  std::atomic<bool> ended_{false};
  std::vector<base::rt::OneshotSender<bool>> waiters_;
};

class WorkerRegistry {
 public:
  // The one registry of the process.
  static std::shared_ptr<WorkerRegistry> process();

  // This manager's table has the codebase with its running worker.
  struct AlreadyRegistered {};
  // The codebase's worker runs for another manager: publish an entry with it.
  struct Share {
    AsyncSnapshotter commands;
    std::shared_ptr<WorkerLife> life;
    std::string root, resolved_path;
  };
  // Await, then claim again.
  struct Wait {
    base::rt::OneshotReceiver<bool> woken;
  };
  // The caller may start the codebase's worker; it must call `finished` on
  // the life when the worker thread ends (or never started).
  struct Claimed {
    std::shared_ptr<WorkerLife> life;
  };

  // `store_dir` keys the codebase; `uuid` is its name in `table`, the
  // claiming manager's.
  std::variant<AlreadyRegistered, Share, Wait, Claimed> claim(const std::string& store_dir, const std::string& uuid,
                                                               const CodebaseTable& table);

  // The worker of `life` has ended: forget it (unless a newer one took over).
  void forget(const std::string& store_dir, const WorkerLife* life);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<WorkerLife>> live_;
};

}  // namespace codebase_snapshot_manager
