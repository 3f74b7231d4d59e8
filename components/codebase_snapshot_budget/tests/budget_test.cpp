#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codebase_snapshot_budget/budget.hpp"
#include "fake_probe.hpp"
#include "test_support/capture.hpp"
#include "test_support/scratch.hpp"

namespace codebase_snapshot_budget {
namespace {

using test::FakeProbe;
using test::Figures;
constexpr std::uint64_t GiB = kGiB;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Budget, ThresholdsOfBothBudgets) {
  struct Case {
    const char* what;
    std::uint64_t disk, available, usage;
    std::uint64_t operational, cleanup;
  };
  const Case cases[] = {
      {"share of a 100 GiB disk", 100 * GiB, 50 * GiB, 3 * GiB, 5 * GiB, 10 * GiB},
      {"little room left: both budgets 0", 100 * GiB, 4 * GiB, GiB / 2, 0, 0},
      {"the caps on a 1 TB disk", 1'000'000'000'000, 500 * GiB, 12 * GiB, 16 * GiB, 20 * GiB},
      {"room = available + usage - 5 GiB", 1000 * GiB, 6 * GiB, 2 * GiB, 3 * GiB, 3 * GiB},
      {"available + usage saturates", 1000 * GiB, kMax, 1, 16 * GiB, 20 * GiB},
      {"unreadable free space counts as unlimited", 40 * GiB, kMax, 0, 2 * GiB, 4 * GiB},
      {"5 % of a disk rounds down", 1001, kMax, 0, 50, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(budget_bytes(kOperationalBudget, c.disk, c.available, c.usage), c.operational) << c.what;
    EXPECT_EQ(budget_bytes(kCleanupBudget, c.disk, c.available, c.usage), c.cleanup) << c.what;
  }
  EXPECT_FALSE(exceeds(5 * GiB, 5 * GiB));
  EXPECT_TRUE(exceeds(5 * GiB + 1, 5 * GiB));
  EXPECT_TRUE(exceeds(1, 0));
  EXPECT_DOUBLE_EQ(usage_ratio(12 * GiB, 16 * GiB), 0.75);
  EXPECT_EQ(usage_ratio(0, 0), 0.0);
  EXPECT_TRUE(std::isinf(usage_ratio(1, 0)));
}

TEST(OperationalCheck, ExactThresholdAndGauge) {
  auto metrics = test_support::MetricCapture::install();
  ASSERT_TRUE(metrics);
  // Budget min(5 GiB, 48 GiB + usage, 16 GiB) = 5 GiB.
  FakeProbe probe({.usage = 5 * GiB});
  auto at = check_operational_budget("/store", probe);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, (BudgetCheck{5 * GiB, 5 * GiB, 50 * GiB, false}));
  EXPECT_EQ(metrics->last("codebase_snapshot.client.storage_budget.usage_ratio"), 1.0);

  probe.set({.usage = 5 * GiB + 1});
  auto over = check_operational_budget("/store", probe);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->exceeded);

  // A budget of 0 with a non-empty store: exceeded, gauge left as it was.
  probe.set({.available = 1 * GiB, .usage = 3 * GiB});
  const auto before = metrics->of("codebase_snapshot.client.storage_budget.usage_ratio").size();
  auto zero = check_operational_budget("/store", probe);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, (BudgetCheck{3 * GiB, 0, 1 * GiB, true}));
  EXPECT_EQ(metrics->of("codebase_snapshot.client.storage_budget.usage_ratio").size(), before);

  // A missing store: within, all counts 0, gauge 0, nothing measured.
  probe.set({.exists = false, .disk = std::nullopt, .usage = std::nullopt});
  auto missing = check_operational_budget("/store", probe);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (BudgetCheck{0, 0, 0, false}));
  EXPECT_EQ(metrics->last("codebase_snapshot.client.storage_budget.usage_ratio"), 0.0);
  EXPECT_EQ(metrics->total("codebase_snapshot.client.storage_budget.check_error"), 0);
}

TEST(OperationalCheck, FailuresAreCountedAndLoggedOnce) {
  auto metrics = test_support::MetricCapture::install();
  ASSERT_TRUE(metrics);
  auto log = std::make_shared<test_support::LogCapture>();
  base::log::DefaultGuard guard(log);
  FakeProbe probe({.disk = std::nullopt});
  EXPECT_FALSE(check_operational_budget("/store", probe));
  probe.set({.usage = std::nullopt});
  EXPECT_FALSE(check_operational_budget("/store", probe));
  EXPECT_EQ(metrics->total("codebase_snapshot.client.storage_budget.check_error"), 2);
  auto warnings = log->with_message("Storage budget check failed");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].target, "codebase_snapshot::manager");
  EXPECT_EQ(warnings[0].fields["error"], "Input/output error (os error 5)");

  // Free space alone unreadable: no failure, the budget is the share or cap.
  probe.set({.available = std::nullopt, .usage = GiB});
  auto check = check_operational_budget("/store", probe);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->budget_bytes, 5 * GiB);
  EXPECT_EQ(check->available_bytes, kMax);
  EXPECT_EQ(metrics->total("codebase_snapshot.client.storage_budget.check_error"), 2);
}

TEST(StartupCleanup, WipesOnlyAboveTheCleanupBudget) {
  auto metrics = test_support::MetricCapture::install();
  ASSERT_TRUE(metrics);
  auto log = std::make_shared<test_support::LogCapture>();
  base::log::DefaultGuard guard(log);
  test_support::ScratchDir base;
  for (const char* dir : {"codebases/c1", "roots/r-0123abcd", "stores/s1", "state"})
    test_support::write_file(base / dir / "f", "x");

  // 100 GiB disk: clean-up budget min(10 GiB, available + usage - 5 GiB, 20 GiB) = 10 GiB.
  FakeProbe probe({.usage = 10 * GiB});
  EXPECT_FALSE(cleanup_if_over_budget(base.path(), probe));
  EXPECT_TRUE(std::filesystem::exists(base / "codebases/c1/f"));
  EXPECT_EQ(log->count("Snapshot storage within cleanup budget"), 1u);

  probe.set({.usage = 10 * GiB + 1});
  EXPECT_TRUE(cleanup_if_over_budget(base.path(), probe));
  for (const char* gone : {"codebases", "roots", "stores"}) EXPECT_FALSE(std::filesystem::exists(base / gone)) << gone;
  EXPECT_TRUE(std::filesystem::exists(base / "state/f"));
  EXPECT_EQ(metrics->total("codebase_snapshot.client.storage_budget.cleanup"), 1);
  auto done = log->with_message("Snapshot storage cleanup completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "codebase_snapshot::storage_budget");
  EXPECT_EQ(done[0].fields["usage_before"], std::to_string(10 * GiB + 1));
  EXPECT_EQ(log->count("Snapshot storage exceeds cleanup budget, wiping to reclaim space"), 1u);

  // Unmeasurable or missing stores are left alone.
  probe.set({.usage = std::nullopt});
  EXPECT_FALSE(cleanup_if_over_budget(base.path(), probe));
  EXPECT_EQ(log->count("Storage budget cleanup check failed"), 1u);
  probe.set({.exists = false});
  EXPECT_FALSE(cleanup_if_over_budget(base.path(), probe));
  EXPECT_EQ(log->count("Snapshots directory does not exist, skipping cleanup check"), 1u);
  EXPECT_EQ(metrics->total("codebase_snapshot.client.storage_budget.cleanup"), 1);
}

// Unsure whether a snapshotter holds the store, the clean-up keeps the shared
// roots: here the store's lock cannot be opened.
TEST(StartupCleanup, KeepsTheSharedRootsWhenTheStoreCannotBeLocked) {
  auto log = std::make_shared<test_support::LogCapture>();
  base::log::DefaultGuard guard(log);
  test_support::ScratchDir base;
  for (const char* dir : {"codebases/c1", "roots/r-0123abcd", "stores/s1"})
    test_support::write_file(base / dir / "f", "x");
  std::filesystem::create_directory(base / "store.lock");
  FakeProbe probe({.usage = 10 * GiB + 1});
  EXPECT_TRUE(cleanup_if_over_budget(base.path(), probe));
  EXPECT_FALSE(std::filesystem::exists(base / "codebases"));
  EXPECT_TRUE(std::filesystem::exists(base / "roots/r-0123abcd/f"));
  EXPECT_TRUE(std::filesystem::exists(base / "stores/s1/f"));
  auto kept = log->with_message("Snapshot storage cleanup kept the shared roots: the store could not be locked");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].fields["error"], "Is a directory (os error 21)");
}

TEST(StartupStatus, OutcomesOfTheFirstCheck) {
  auto metrics = test_support::MetricCapture::install();
  ASSERT_TRUE(metrics);
  auto log = std::make_shared<test_support::LogCapture>();
  base::log::DefaultGuard guard(log);
  FakeProbe probe({.usage = 5 * GiB});
  EXPECT_EQ(startup_budget_status("/store", probe), StorageBudgetStatus::Within);
  probe.set({.usage = std::nullopt});
  EXPECT_EQ(startup_budget_status("/store", probe), StorageBudgetStatus::Unknown);
  probe.set({.usage = 5 * GiB + 1});
  EXPECT_EQ(startup_budget_status("/store", probe), StorageBudgetStatus::Exceeded);
  EXPECT_EQ(metrics->total("codebase_snapshot.client.storage_budget.operational_exceeded"), 1);
  EXPECT_EQ(log->count("Snapshot storage exceeds operational budget on startup; operations will be paused until "
                       "usage drops"),
            1u);
  StorageBudgetState state(StorageBudgetStatus::Exceeded);
  EXPECT_TRUE(state.paused());
}

}  // namespace
}  // namespace codebase_snapshot_budget
