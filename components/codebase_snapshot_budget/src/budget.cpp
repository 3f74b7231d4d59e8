#include "codebase_snapshot_budget/budget.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/os_error.hpp"
#include "base/path.hpp"
#include "operational_exceeded.hpp"
#include "snapvault/engine/codebase_lock.hpp"
#include "snapvault/engine/store_layout.hpp"
#include "snapvault/file_lock.hpp"

namespace codebase_snapshot_budget {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_u64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return kMax;  // 2^64
  return static_cast<std::uint64_t>(x);
}

// The figures both budgets are computed from.
struct Figures {
  std::uint64_t disk_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t usage_bytes = 0;
};

// Disk size, free space (unlimited when unreadable) and store size; the
// error of the first figure that could not be read.
std::expected<Figures, BudgetError> read_figures(const std::filesystem::path& dir, const StorageProbe& probe) {
  Figures figures;
  auto disk = probe.disk_bytes(dir);
  if (!disk) return std::unexpected(disk.error());
  figures.disk_bytes = *disk;
  figures.available_bytes = probe.available_bytes(dir).value_or(kMax);
  auto usage = probe.usage_bytes(dir);
  if (!usage) return std::unexpected(usage.error());
  figures.usage_bytes = *usage;
  return figures;
}

std::optional<BudgetCheck> check_failed(const BudgetError& error) {
  base::metrics::counter("codebase_snapshot.client.storage_budget.check_error").increment(1);
  LOG_WARN(kManagerLogTarget, "Storage budget check failed", {"error", error.message()});
  return std::nullopt;
}

void cleanup_check_failed(const BudgetError& error) {
  LOG_WARN(kStorageBudgetLogTarget, "Storage budget cleanup check failed", {"error", error.message()});
}

void removal_failed(const std::filesystem::path& path, const std::string& error) {
  LOG_WARN(kStorageBudgetLogTarget, fmt::format("Failed to remove snapshot subdirectory: {}", error),
           {"path", base::path::display(path.native())});
}

void remove_store_subdirectory(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error && error != std::errc::no_such_file_or_directory) removal_failed(path, base::os_error_text(error.value()));
}

// Removes the codebases no snapshotter holds; whether one is held. Another
// process of the store may be running a snapshotter: removing its directory
// and lock would let a third process start a second snapshotter of the
// codebase, and removing the shared roots would take the blobs its snapshots
// name.
bool remove_unheld_codebases(const std::filesystem::path& base_dir) {
  const auto removal = snapvault::codebase_lock::remove_unheld(base_dir / snapvault::store_layout::kCodebasesDir);
  for (const auto& [path, error] : removal.failed) removal_failed(path, error.message());
  if (removal.held.empty()) return false;
  LOG_WARN(kStorageBudgetLogTarget,
           "Snapshot storage cleanup kept the codebases a running snapshotter holds, and the shared roots",
           {"held_codebases", removal.held.size()}, {"path", base::path::display(base_dir.native())});
  return true;
}

// Removes the shared roots unless a snapshotter holds the store: one of
// another process that started after the codebases were looked at holds it
// from before it makes its shared root, and the roots hold the blobs its
// snapshots name. The store stays held while they are removed, so that a
// snapshotter starting meanwhile waits and then makes its root afresh.
void remove_shared_roots(const std::filesystem::path& base_dir) {
  auto lock = snapvault::FileLock::try_acquire(base_dir / snapvault::store_layout::kStoreLock);
  if (!lock) {
    LOG_WARN(kStorageBudgetLogTarget, "Snapshot storage cleanup kept the shared roots: the store could not be locked",
             {"error", lock.error().message()}, {"path", base::path::display(base_dir.native())});
    return;
  }
  if (!*lock) {
    LOG_WARN(kStorageBudgetLogTarget, "Snapshot storage cleanup kept the shared roots a starting snapshotter holds",
             {"path", base::path::display(base_dir.native())});
    return;
  }
  for (const std::string_view name : {snapvault::store_layout::kRootsDir, snapvault::store_layout::kStoresDir})
    remove_store_subdirectory(base_dir / name);
}

}  // namespace

std::uint64_t budget_bytes(const BudgetRule& rule, std::uint64_t disk_bytes, std::uint64_t available_bytes,
                           std::uint64_t usage_bytes) {
  const std::uint64_t share = saturating_u64(static_cast<double>(disk_bytes) * rule.disk_share);
  const std::uint64_t room = available_bytes > kMax - usage_bytes ? kMax : available_bytes + usage_bytes;
  const std::uint64_t room_left = room < rule.headroom_bytes ? 0 : room - rule.headroom_bytes;
  return std::min({share, room_left, rule.cap_bytes});
}

double usage_ratio(std::uint64_t usage_bytes, std::uint64_t budget_bytes) {
  if (budget_bytes == 0) return usage_bytes > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return static_cast<double>(usage_bytes) / static_cast<double>(budget_bytes);
}

std::optional<BudgetCheck> check_operational_budget(const std::filesystem::path& dir, const StorageProbe& probe) {
  auto exists = probe.exists(dir);
  if (!exists) return check_failed(exists.error());
  BudgetCheck check;
  if (*exists) {
    auto figures = read_figures(dir, probe);
    if (!figures) return check_failed(figures.error());
    check.usage_bytes = figures->usage_bytes;
    check.available_bytes = figures->available_bytes;
    check.budget_bytes =
        budget_bytes(kOperationalBudget, figures->disk_bytes, figures->available_bytes, figures->usage_bytes);
    check.exceeded = exceeds(check.usage_bytes, check.budget_bytes);
  }
  const double ratio = usage_ratio(check.usage_bytes, check.budget_bytes);
  if (std::isfinite(ratio)) base::metrics::gauge("codebase_snapshot.client.storage_budget.usage_ratio").set(ratio);
  return check;
}

bool cleanup_if_over_budget(const std::filesystem::path& base_dir, const StorageProbe& probe) {
  auto exists = probe.exists(base_dir);
  if (!exists) {
    cleanup_check_failed(exists.error());
    return false;
  }
  if (!*exists) {
    LOG_DEBUG(kStorageBudgetLogTarget, "Snapshots directory does not exist, skipping cleanup check");
    return false;
  }
  auto figures = read_figures(base_dir, probe);
  if (!figures) {
    cleanup_check_failed(figures.error());
    return false;
  }
  const auto [disk, available, usage] = *figures;
  const std::uint64_t budget = budget_bytes(kCleanupBudget, disk, available, usage);
  if (!exceeds(usage, budget)) {
    LOG_INFO(kStorageBudgetLogTarget, "Snapshot storage within cleanup budget", {"usage_bytes", usage},
             {"budget_bytes", budget}, {"disk_bytes", disk}, {"available_bytes", available});
    return false;
  }
  LOG_WARN(kStorageBudgetLogTarget, "Snapshot storage exceeds cleanup budget, wiping to reclaim space",
           {"usage_bytes", usage}, {"budget_bytes", budget}, {"disk_bytes", disk}, {"available_bytes", available},
           {"path", base::path::display(base_dir.native())});
  if (!remove_unheld_codebases(base_dir)) remove_shared_roots(base_dir);
  const std::uint64_t usage_after = probe.usage_bytes(base_dir).value_or(0);
  base::metrics::counter("codebase_snapshot.client.storage_budget.cleanup").increment(1);
  LOG_INFO(kStorageBudgetLogTarget, "Snapshot storage cleanup completed", {"usage_before", usage},
           {"usage_after", usage_after});
  return true;
}

StorageBudgetStatus startup_budget_status(const std::filesystem::path& base_dir, const StorageProbe& probe) {
  const auto check = check_operational_budget(base_dir, probe);
  if (!check) return StorageBudgetStatus::Unknown;
  if (!check->exceeded) return StorageBudgetStatus::Within;
  count_operational_exceeded();
  LOG_INFO(kManagerLogTarget,
           "Snapshot storage exceeds operational budget on startup; operations will be paused until usage drops",
           {"usage_bytes", check->usage_bytes}, {"budget_bytes", check->budget_bytes},
           {"available_bytes", check->available_bytes},
           {"ratio", usage_ratio(check->usage_bytes, check->budget_bytes)});
  return StorageBudgetStatus::Exceeded;
}

}  // namespace codebase_snapshot_budget
