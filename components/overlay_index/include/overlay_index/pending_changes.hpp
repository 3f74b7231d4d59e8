// The record of what changed in a worktree since its search index last
// caught up: per path a kind and a dirty flag, plus "HEAD moved" and "git
// index changed" flags.
//
// A path is dirty when it changed after the last take-out, clean when a task
// handed it back after handling it. The take-out/put-back cycle: a task takes
// the whole map (`take_dirty` / `take_all`), works without the lock, and puts
// entries back clean with `record_events`; anything recorded meanwhile keeps
// its dirty entry and is handed out again by the next `take_dirty`.
//
// Thread safety: every operation takes the one internal lock for its whole
// duration; all may be called from any thread at once. Nothing is called out
// while the lock is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>

namespace varno {

enum class FileEventKind : std::uint8_t { Created = 0, Modified = 1, Deleted = 2 };

const char* to_string(FileEventKind kind);

struct FileEvent {
  FileEventKind kind = FileEventKind::Modified;
  bool dirty = false;

  friend bool operator==(const FileEvent&, const FileEvent&) = default;
};

// Debug form: FileEvent { kind: Modified, dirty: true }
std::string debug_string(const FileEvent& event);
std::ostream& operator<<(std::ostream& out, const FileEvent& event);

using PendingMap = std::unordered_map<std::string, FileEvent>;

class PendingChanges {
 public:
  struct Taken {
    PendingMap changes;
    bool had_dirty = false;  // whether any entry was dirty
  };

  std::size_t len() const;
  // A copy of every entry; the flags and dirty marks are left alone.
  PendingMap snapshot() const;
  // An entry, or either flag set.
  bool has_pending() const;

  // Marks `path` dirty with `kind` (created or overwritten). Returns the
  // number of entries and the number of dirty entries afterwards.
  std::pair<std::size_t, std::size_t> record(std::string path, FileEventKind kind);

  // Puts entries back clean. Precondition: no event is dirty. A path already
  // present (clean or dirty) keeps its entry. A dirty event breaks the
  // precondition: merging stops there (logged as an error) and false is
  // returned; the events before it stay merged.
  bool record_events(const PendingMap& events);

  // Every entry and whether any was dirty; none when there is no entry. The
  // flags are left alone.
  std::optional<Taken> take_all();
  // As `take_all`, but none unless at least one entry is dirty.
  std::optional<PendingMap> take_dirty();

  // Removes every entry and clears both flags.
  void clear();

  void mark_head_changed();
  void mark_index_changed();
  // Whether either flag was set; clears both.
  bool take_git_changes();

 private:
  mutable std::mutex mutex_;
  PendingMap changes_;
  std::size_t dirty_count_ = 0;
  bool head_changed_ = false;
  bool index_changed_ = false;
};

}  // namespace varno
