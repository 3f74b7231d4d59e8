// Pending-change marks: per codebase, that changes may have been missed, so
// that its next snapshot scans the whole working tree instead of trusting
// its change buffer.
//
// A mark is a generation (at least 1) that grows with every new mark. A
// snapshot reads the generation before it starts and clears the mark only if
// it is unchanged when it succeeded, so a mark raised meanwhile survives.
//
// Thread safety: every operation may run on any thread; each holds the
// marks' mutex for one map access only. Lock order: the manager's file
// watcher mutex before this one, never the other way round.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace codebase_snapshot_manager {

class PendingMarks {
 public:
  void mark(const std::string& codebase_uuid);
  // One `mark` per uuid (a reader may see some marked and others not yet).
  void mark_each(const std::vector<std::string>& codebase_uuids);
  std::optional<std::uint64_t> generation(const std::string& codebase_uuid) const;
  // Removes the mark when its generation is still `observed`.
  void clear_if_unchanged(const std::string& codebase_uuid, std::uint64_t observed);
  // The codebase is gone: forget its mark.
  void remove(const std::string& codebase_uuid);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> generations_;
};

}  // namespace codebase_snapshot_manager
