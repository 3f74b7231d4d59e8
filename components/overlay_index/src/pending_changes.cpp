#include "overlay_index/pending_changes.hpp"

#include "base/log.hpp"

namespace varno {

const char* to_string(FileEventKind kind) {
  switch (kind) {
    case FileEventKind::Created: return "Created";
    case FileEventKind::Modified: return "Modified";
    case FileEventKind::Deleted: return "Deleted";
  }
  return "Unknown";
}

std::string debug_string(const FileEvent& event) {
  return std::string("FileEvent { kind: ") + to_string(event.kind) +
         ", dirty: " + (event.dirty ? "true" : "false") + " }";
}

std::ostream& operator<<(std::ostream& out, const FileEvent& event) { return out << debug_string(event); }

PendingMap PendingChanges::snapshot() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

std::size_t PendingChanges::len() const {
  std::lock_guard lock(mutex_);
  return changes_.size();
}

bool PendingChanges::has_pending() const {
  std::lock_guard lock(mutex_);
  return !changes_.empty() || head_changed_ || index_changed_;
}

std::pair<std::size_t, std::size_t> PendingChanges::record(std::string path, FileEventKind kind) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = changes_.try_emplace(std::move(path), FileEvent{kind, true});
  if (inserted) {
    ++dirty_count_;
  } else {
    if (!it->second.dirty) ++dirty_count_;
    it->second = FileEvent{kind, true};
  }
  return {changes_.size(), dirty_count_};
}

bool PendingChanges::record_events(const PendingMap& events) {
  if (events.empty()) return true;
  const std::string* broken = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, event] : events) {
      if (event.dirty) {
        broken = &path;
        break;
      }
      // An entry recorded meanwhile wins over the clean one put back.
      changes_.try_emplace(path, FileEvent{event.kind, false});
    }
  }
  if (broken != nullptr) {
    LOG_ERROR("varno::index", "assertion failed: !ev.dirty", {"path", *broken});
    return false;
  }
  return true;
}

std::optional<PendingChanges::Taken> PendingChanges::take_all() {
  Taken taken;
  {
    std::lock_guard lock(mutex_);
    if (changes_.empty()) return std::nullopt;
    taken.changes.swap(changes_);
    taken.had_dirty = dirty_count_ > 0;
    dirty_count_ = 0;
  }
  return taken;
}

std::optional<PendingMap> PendingChanges::take_dirty() {
  PendingMap out;
  {
    std::lock_guard lock(mutex_);
    if (changes_.empty() || dirty_count_ == 0) return std::nullopt;
    out.swap(changes_);
    dirty_count_ = 0;
  }
  return out;
}

void PendingChanges::clear() {
  PendingMap old;
  {
    std::lock_guard lock(mutex_);
    old.swap(changes_);
    dirty_count_ = 0;
    head_changed_ = false;
    index_changed_ = false;
  }
  // `old` is freed after the lock is released.
}

void PendingChanges::mark_head_changed() {
  std::lock_guard lock(mutex_);
  head_changed_ = true;
}

void PendingChanges::mark_index_changed() {
  std::lock_guard lock(mutex_);
  index_changed_ = true;
}

bool PendingChanges::take_git_changes() {
  std::lock_guard lock(mutex_);
  const bool changed = head_changed_ || index_changed_;
  head_changed_ = false;
  index_changed_ = false;
  return changed;
}

}  // namespace varno
