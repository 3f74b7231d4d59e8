// One worker per codebase uuid at a time.
//
// Two workers of one uuid would share the codebase's store directories, so
// registrations of a uuid are serialised: a registration that finds the
// uuid's worker still starting waits until it is published or ends; one
// that finds it retiring (removed from the table, still running) waits
// until it ends. A worker that has ended counts as absent.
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
  // The worker's entry is in the table.
  void published() { wake([this] { published_ = true; }); }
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
  std::atomic<bool> ended_{false};
  std::vector<base::rt::OneshotSender<bool>> waiters_;
};

class WorkerRegistry {
 public:
  // The uuid's worker is published and running.
  struct AlreadyRegistered {};
  // Await, then claim again.
  struct Wait {
    base::rt::OneshotReceiver<bool> woken;
  };
  // The caller may start the uuid's worker; it must call `finished` on the
  // life when the worker thread ends (or never started).
  struct Claimed {
    std::shared_ptr<WorkerLife> life;
  };

  std::variant<AlreadyRegistered, Wait, Claimed> claim(const std::string& uuid, const CodebaseTable& table);

  // The worker of `life` has ended: forget it (unless a newer one took over).
  void forget(const std::string& uuid, const WorkerLife* life);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<WorkerLife>> live_;
};

}  // namespace codebase_snapshot_manager
