// The operational-budget state shared by the snapshot manager, the monitor
// thread, the client and every codebase's snapshot work.
//
// `paused` is set while the store is over the operational budget; snapshot
// work reads it without a lock at the moment it decides. The status says
// what the last check found; the client's status callback runs whenever the
// status enters or leaves `Within`.
//
// Thread safety: every member may be used from any thread. The callback runs
// on the thread that changed the status, outside the state's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace codebase_snapshot_budget {

enum class StorageBudgetStatus : std::uint8_t { Unknown = 0, Within = 1, Exceeded = 2 };

class StorageBudgetState {
 public:
  using StatusCallback = std::function<void()>;

  // `paused` starts set exactly when `initial` is `Exceeded`.
  explicit StorageBudgetState(StorageBudgetStatus initial);

  // The pause flag itself, for holders that only read it (a codebase's
  // repack lanes).
  const std::shared_ptr<std::atomic<bool>>& paused_flag() const { return paused_; }
  bool paused() const { return paused_->load(std::memory_order_acquire); }
  StorageBudgetStatus status() const { return status_.load(std::memory_order_acquire); }

  // `Within` clears the pause flag, `Exceeded` sets it, `Unknown` leaves it.
  // Then records the status and, when exactly one of the old and the new
  // status is `Within`, runs the callback (if one is set).
  void set_status(StorageBudgetStatus status);

  // Replaces the callback; an empty one clears it.
  void set_status_callback(StatusCallback callback);

 private:
  std::shared_ptr<std::atomic<bool>> paused_;
  std::atomic<StorageBudgetStatus> status_;
  std::mutex callback_mutex_;
  std::shared_ptr<const StatusCallback> callback_;
};

}  // namespace codebase_snapshot_budget
