// The file-system figures a budget is computed from, behind an interface so
// that tests can inject any disk size, free space and store size.
//
// `system_storage_probe` reads the real figures: statvfs(2) for the file
// system (total = blocks x fragment size, or the block size when the
// fragment size is reported as 0; available = blocks available to
// unprivileged users x the same size) and `directory_size` for the store.
//
// Thread safety: probes are immutable and may be shared by any threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "codebase_snapshot_budget/budget_error.hpp"

namespace codebase_snapshot_budget {

class StorageProbe {
 public:
  virtual ~StorageProbe() = default;
  // Whether `path` exists, following symbolic links.
  virtual std::expected<bool, BudgetError> exists(const std::filesystem::path& path) const = 0;
  // Total size of the file system that holds `path`.
  virtual std::expected<std::uint64_t, BudgetError> disk_bytes(const std::filesystem::path& path) const = 0;
  // Space on that file system available to unprivileged users.
  virtual std::expected<std::uint64_t, BudgetError> available_bytes(const std::filesystem::path& path) const = 0;
  // The store's size: see `directory_size`.
  virtual std::expected<std::uint64_t, BudgetError> usage_bytes(const std::filesystem::path& path) const = 0;
};

// The probe over the real file system (one shared instance).
std::shared_ptr<const StorageProbe> system_storage_probe();

// The apparent size in bytes of the regular files below `dir` (and of `dir`
// itself when it is one), saturating at the largest value. Symbolic links
// below `dir` are never followed nor counted. A missing `dir` measures 0; any
// other failure to read `dir` is the error. Entries below it that cannot be
// read (an unreadable subdirectory, a file that vanished meanwhile) are logged
// at DEBUG and left out.
std::expected<std::uint64_t, BudgetError> directory_size(const std::filesystem::path& dir);

}  // namespace codebase_snapshot_budget
