#include "codebase_snapshot_manager/pending_marks.hpp"

#include <limits>

namespace codebase_snapshot_manager {

void PendingMarks::mark(const std::string& codebase_uuid) {
  std::lock_guard lock(mutex_);
  auto& generation = generations_[codebase_uuid];
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
}

void PendingMarks::mark_each(const std::vector<std::string>& codebase_uuids) {
  for (const auto& uuid : codebase_uuids) mark(uuid);
}

std::optional<std::uint64_t> PendingMarks::generation(const std::string& codebase_uuid) const {
  std::lock_guard lock(mutex_);
  auto it = generations_.find(codebase_uuid);
  if (it == generations_.end()) return std::nullopt;
  return it->second;
}

void PendingMarks::clear_if_unchanged(const std::string& codebase_uuid, std::uint64_t observed) {
  std::lock_guard lock(mutex_);
  auto it = generations_.find(codebase_uuid);
  if (it != generations_.end() && it->second == observed) generations_.erase(it);
}

void PendingMarks::remove(const std::string& codebase_uuid) {
  std::lock_guard lock(mutex_);
  generations_.erase(codebase_uuid);
}

void PendingMarks::clear() {
  std::lock_guard lock(mutex_);
  generations_.clear();
}

}  // namespace codebase_snapshot_manager
