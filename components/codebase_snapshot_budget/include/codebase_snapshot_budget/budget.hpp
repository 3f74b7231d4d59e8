// Component map (codebase_snapshot_budget): keeping the snapshot store within
// the budgets derived from the disk it lives on.
//   budget.hpp         the two budgets, the operational check, the start-up
//                      clean-up and start-up status
//   budget_state.hpp   the shared pause flag, status and status callback
//   monitor.hpp        the "storage-budget-monitor" thread
//   storage_probe.hpp  disk size, free space and store size (injectable)
//   budget_error.hpp   the component's error
// Data flow: the snapshot manager, when built, wipes an oversized store
// (`cleanup_if_over_budget`), takes the initial status
// (`startup_budget_status`) into a `StorageBudgetState` and starts the
// monitor, which re-checks the operational budget every 300 seconds and
// moves the state between within and over budget. Snapshot work reads the
// state's pause flag.
// Thread safety: the functions here run on the calling thread and share
// nothing but the metrics recorder and the logger; see each header.
//
// The two budgets. Both are the smallest of a share of the disk, the space
// the store could still take while leaving 5 GiB free (available + usage -
// 5 GiB, never below 0), and a cap:
//   clean-up:     10 % of the disk, cap 20 GiB; checked once at start-up, an
//                 oversized store is wiped;
//   operational:   5 % of the disk, cap 16 GiB; checked at start-up and by
//                 the monitor, an oversized store pauses snapshot work.
// The store exceeds a budget when its usage is strictly greater.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "codebase_snapshot_budget/budget_state.hpp"
#include "codebase_snapshot_budget/storage_probe.hpp"

namespace codebase_snapshot_budget {

inline constexpr std::string_view kManagerLogTarget = "codebase_snapshot::manager";
inline constexpr std::string_view kStorageBudgetLogTarget = "codebase_snapshot::storage_budget";

inline constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

struct BudgetRule {
  double disk_share;
  std::uint64_t headroom_bytes;
  std::uint64_t cap_bytes;
};

inline constexpr BudgetRule kCleanupBudget{0.10, 5 * kGiB, 20 * kGiB};
inline constexpr BudgetRule kOperationalBudget{0.05, 5 * kGiB, 16 * kGiB};

std::uint64_t budget_bytes(const BudgetRule& rule, std::uint64_t disk_bytes, std::uint64_t available_bytes,
                           std::uint64_t usage_bytes);

inline bool exceeds(std::uint64_t usage_bytes, std::uint64_t budget_bytes) { return usage_bytes > budget_bytes; }

// usage / budget; with a budget of 0, +infinity for any usage and 0 for none.
double usage_ratio(std::uint64_t usage_bytes, std::uint64_t budget_bytes);

// One operational check.
struct BudgetCheck {
  std::uint64_t usage_bytes = 0;
  std::uint64_t budget_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool exceeded = false;

  bool operator==(const BudgetCheck&) const = default;
};

// Measures `dir` against the operational budget and sets the gauge
// "codebase_snapshot.client.storage_budget.usage_ratio" (left alone when the
// ratio is infinite). A missing `dir` is within budget with all counts 0.
// Unreadable free space counts as unlimited. Any other failure is counted
// ("codebase_snapshot.client.storage_budget.check_error"), logged as a warning
// and gives nothing. Walks the whole store: never call it on a request path.
std::optional<BudgetCheck> check_operational_budget(const std::filesystem::path& dir,
                                                    const StorageProbe& probe = *system_storage_probe());

// The start-up clean-up: when the store under `base_dir` exceeds the clean-up
// budget, removes its "codebases", "roots" and "stores" directories and
// counts "codebase_snapshot.client.storage_budget.cleanup". A codebase whose
// snapshotter runs (in this or another process) is kept, and so are "roots"
// and "stores", which its snapshots use (see snapvault's codebase_lock.hpp).
// A store that cannot be measured is left alone (with a warning). Returns
// whether it wiped.
bool cleanup_if_over_budget(const std::filesystem::path& base_dir,
                            const StorageProbe& probe = *system_storage_probe());

// The start-up operational check as a status: `Exceeded` is counted
// ("codebase_snapshot.client.storage_budget.operational_exceeded") and logged,
// a failed check is `Unknown`.
StorageBudgetStatus startup_budget_status(const std::filesystem::path& base_dir,
                                          const StorageProbe& probe = *system_storage_probe());

}  // namespace codebase_snapshot_budget
