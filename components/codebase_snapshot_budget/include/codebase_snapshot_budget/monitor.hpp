// The "storage-budget-monitor" thread: re-checks the operational budget every
// period (300 seconds) and moves the shared `StorageBudgetState` between
// within and over budget; each change of the pause flag is logged once (and
// a new pause counted as
// "codebase_snapshot.client.storage_budget.operational_exceeded"). A failed
// check passes `Unknown`, so a paused store stays paused.
//
// The thread runs detached. It ends at once when its `StorageBudgetMonitor`
// handle is destroyed (or `stop`ped), even in the middle of its wait; a check
// under way is finished first.
//
// Thread safety: the handle belongs to its owner; the thread shares only the
// budget state.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "base/log_dispatch.hpp"
#include "codebase_snapshot_budget/budget_state.hpp"
#include "codebase_snapshot_budget/storage_probe.hpp"

namespace codebase_snapshot_budget {

inline constexpr std::chrono::seconds kMonitorPeriod{300};

struct MonitorSettings {
  std::filesystem::path base_dir;
  std::shared_ptr<StorageBudgetState> state;
  // Installed as the thread's log dispatcher for its whole life; none keeps
  // the process-wide one.
  std::shared_ptr<base::log::Dispatcher> dispatcher;
  std::shared_ptr<const StorageProbe> probe = system_storage_probe();
  std::chrono::steady_clock::duration period = kMonitorPeriod;
};

// The monitor's body. Returns when `stop` receives a message or all its
// senders are gone.
void storage_budget_monitor(MonitorSettings settings, base::chan::Receiver<std::monostate> stop);

class StorageBudgetMonitor {
 public:
  // Starts the thread; the error is the reason it could not be started.
  static std::expected<StorageBudgetMonitor, std::string> start(MonitorSettings settings);

  // Ends the thread without waiting for it.
  void stop() { stop_.reset(); }

 private:
  explicit StorageBudgetMonitor(base::chan::Sender<std::monostate> stop) : stop_(std::move(stop)) {}
  std::optional<base::chan::Sender<std::monostate>> stop_;
};

}  // namespace codebase_snapshot_budget
