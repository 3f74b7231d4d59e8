#include "codebase_snapshot_budget/budget_state.hpp"

namespace codebase_snapshot_budget {

StorageBudgetState::StorageBudgetState(StorageBudgetStatus initial)
    : paused_(std::make_shared<std::atomic<bool>>(initial == StorageBudgetStatus::Exceeded)), status_(initial) {}

void StorageBudgetState::set_status(StorageBudgetStatus status) {
  if (status != StorageBudgetStatus::Unknown)
    paused_->store(status != StorageBudgetStatus::Within, std::memory_order_release);
  const StorageBudgetStatus previous = status_.exchange(status, std::memory_order_acq_rel);
  if ((previous == StorageBudgetStatus::Within) == (status == StorageBudgetStatus::Within)) return;
  std::shared_ptr<const StatusCallback> callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = callback_;
  }
  if (callback) (*callback)();
}

void StorageBudgetState::set_status_callback(StatusCallback callback) {
  auto shared = callback ? std::make_shared<const StatusCallback>(std::move(callback)) : nullptr;
  std::lock_guard lock(callback_mutex_);
  callback_ = std::move(shared);
}

}  // namespace codebase_snapshot_budget
