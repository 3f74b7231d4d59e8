// A storage probe with figures set by the test.
#pragma once

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "codebase_snapshot_budget/storage_probe.hpp"

namespace codebase_snapshot_budget::test {

struct Figures {
  bool exists = true;
  std::optional<std::uint64_t> disk = 100 * 1024ull * 1024 * 1024;  // none: the read fails
  std::optional<std::uint64_t> available = 50 * 1024ull * 1024 * 1024;
  std::optional<std::uint64_t> usage = 0;
};

class FakeProbe final : public StorageProbe {
 public:
  explicit FakeProbe(Figures figures = {}) : figures_(figures) {}

  void set(Figures figures) {
    std::lock_guard lock(mutex_);
    figures_ = figures;
  }
  // How many checks began (each asks first whether the store exists).
  int checks() const { return checks_.load(); }

  std::expected<bool, BudgetError> exists(const std::filesystem::path&) const override {
    ++checks_;
    return get().exists;
  }
  std::expected<std::uint64_t, BudgetError> disk_bytes(const std::filesystem::path&) const override {
    return or_error(get().disk);
  }
  std::expected<std::uint64_t, BudgetError> available_bytes(const std::filesystem::path&) const override {
    return or_error(get().available);
  }
  std::expected<std::uint64_t, BudgetError> usage_bytes(const std::filesystem::path&) const override {
    return or_error(get().usage);
  }

 private:
  Figures get() const {
    std::lock_guard lock(mutex_);
    return figures_;
  }
  static std::expected<std::uint64_t, BudgetError> or_error(std::optional<std::uint64_t> v) {
    if (v) return *v;
    return std::unexpected(BudgetError::os(EIO));
  }

  mutable std::mutex mutex_;
  Figures figures_;
  mutable std::atomic<int> checks_ = 0;
};

}  // namespace codebase_snapshot_budget::test
