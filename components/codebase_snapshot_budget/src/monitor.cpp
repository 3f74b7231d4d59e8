#include "codebase_snapshot_budget/monitor.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "codebase_snapshot_budget/budget.hpp"
#include "operational_exceeded.hpp"

namespace codebase_snapshot_budget {
namespace {

StorageBudgetStatus periodic_check(const MonitorSettings& settings) {
  const auto check = check_operational_budget(settings.base_dir, *settings.probe);
  if (!check) return StorageBudgetStatus::Unknown;
  LOG_DEBUG(kManagerLogTarget, "Storage budget periodic check", {"usage_bytes", check->usage_bytes},
            {"budget_bytes", check->budget_bytes}, {"available_bytes", check->available_bytes},
            {"ratio", usage_ratio(check->usage_bytes, check->budget_bytes)}, {"exceeded", check->exceeded});
  return check->exceeded ? StorageBudgetStatus::Exceeded : StorageBudgetStatus::Within;
}

}  // namespace

void storage_budget_monitor(MonitorSettings settings, base::chan::Receiver<std::monostate> stop) {
  base::log::DefaultGuard dispatcher(settings.dispatcher);
  StorageBudgetState& state = *settings.state;
  for (;;) {
    // Each wait starts when the previous check ended; a message or the loss
    // of every sender ends the loop at once.
    const auto woken = stop.recv_timeout(settings.period);
    if (woken || woken.error() != base::chan::RecvError::Timeout) break;
    const bool paused_before = state.paused();
    state.set_status(periodic_check(settings));
    const bool paused_after = state.paused();
    if (paused_before == paused_after) continue;
    if (paused_after) {
      count_operational_exceeded();
      LOG_INFO(kManagerLogTarget, "Snapshot storage now exceeds operational budget; pausing operations");
    } else {
      LOG_INFO(kManagerLogTarget, "Snapshot storage back within operational budget; resuming operations");
    }
  }
  LOG_TRACE(kManagerLogTarget, "Storage budget monitor thread exiting");
}

std::expected<StorageBudgetMonitor, std::string> StorageBudgetMonitor::start(MonitorSettings settings) {
  auto [stop_sender, stop_receiver] = base::chan::rendezvous<std::monostate>();
  auto thread = base::spawn_thread(
      "storage-budget-monitor",
      [settings = std::move(settings), stop_receiver = std::move(stop_receiver)]() mutable {
        storage_budget_monitor(std::move(settings), std::move(stop_receiver));
      });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return StorageBudgetMonitor(std::move(stop_sender));
}

}  // namespace codebase_snapshot_budget
