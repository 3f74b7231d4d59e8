// `ChangeBuffer`: the paths that changed since the last snapshot request.
//
// Distinct repository-relative paths, bounded by `max_capacity`: the first
// distinct path past the bound empties the set and leaves only `overflowed`,
// which makes the next request scan the whole worktree. Besides the paths it
// notes whether an ignore source (".dorvilignore", and ".gitignore" when git
// ignore files count) or the root ".gitmodules" changed; those notes survive
// an overflow.
//
// Thread safety: owned by the snapshotter's worker thread; no locking.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

namespace snapvault {

class ChangeBuffer {
 public:
  struct Taken {
    std::unordered_set<std::string> pending;
    bool overflowed = false;
    bool ignore_source_changed = false;
    bool gitmodules_changed = false;
  };

  ChangeBuffer(std::uint64_t max_capacity, bool respect_git);

  void record(std::string path);
  // Everything gathered; leaves an empty set and cleared notes behind.
  Taken take();

  std::size_t size() const { return pending_.size(); }
  bool overflowed() const { return overflowed_; }
  bool ignore_source_changed() const { return ignore_source_changed_; }
  bool gitmodules_changed() const { return gitmodules_changed_; }
  bool contains(const std::string& path) const { return pending_.contains(path); }

 private:
  std::unordered_set<std::string> pending_;
  std::uint64_t max_capacity_;
  bool respect_git_;
  bool overflowed_ = false;
  bool ignore_source_changed_ = false;
  bool gitmodules_changed_ = false;
};

}  // namespace snapvault
