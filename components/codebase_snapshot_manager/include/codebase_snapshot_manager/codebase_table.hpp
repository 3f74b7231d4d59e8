// The codebase table: which codebase uuid is served by which worker, and
// where its working tree lies; and change routing over one load of it.
//
// The table holds an immutable map. Readers take the current map with one
// atomic load, which keeps it (and the workers' senders in it) alive while
// they use it; they never lock. Writers (registration and removal) copy the
// current map, change the copy and install it by compare-and-swap against
// the map they copied, starting again when another writer got there first.
// Entries are never changed in place.
//
// Thread safety: every member may be used from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codebase_snapshot_manager/async_snapshotter.hpp"

namespace codebase_snapshot_manager {

class WorkerLife;

struct CodebaseEntry {
  AsyncSnapshotter snapshotter;
  // The working-tree root the worker reported; changes are routed by it.
  std::string root;
  // The registered path made absolute: what the file watcher watches.
  std::string watched_path;
  // Tells whether the worker thread has ended (a dead entry counts as absent).
  std::shared_ptr<const WorkerLife> worker;
  // The registered path with its links resolved ("" when it could not be).
  // Editors open workspaces through links, so changes come spelled either
  // way; both spellings lead to the directory registered under `root`.
  std::string resolved_path;

  bool worker_ended() const;
};

using CodebaseMap = std::map<std::string, CodebaseEntry>;

class CodebaseTable {
 public:
  CodebaseTable() : map_(std::make_shared<const CodebaseMap>()) {}

  std::shared_ptr<const CodebaseMap> load() const { return map_.load(std::memory_order_acquire); }

  // Copy-and-swap: `change(copy)` edits a copy of the current map and
  // returns false to leave the table as it is. Retried until it lands.
  // Returns whether a change was installed.
  template <typename Change>
  bool update(Change change) {
    auto current = load();
    for (;;) {
      auto next = std::make_shared<CodebaseMap>(*current);
      if (!change(*next)) return false;
      std::shared_ptr<const CodebaseMap> installed = std::move(next);
      if (map_.compare_exchange_weak(current, installed, std::memory_order_acq_rel, std::memory_order_acquire))
        return true;
    }
  }

  // Installs an empty map at once; the old one goes with its last reader.
  void clear() { map_.store(std::make_shared<const CodebaseMap>(), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const CodebaseMap>> map_;
};

// Per codebase uuid, the changed paths relative to its root, in input order.
// A path reaches every codebase whose root contains it (nested roots each
// get their own relative path; the root itself gives ""), and every codebase
// whose registered path, as registered or resolved, contains it: that part
// of the path is taken as the registered directory's place under the root
// (the deepest match wins when one codebase matches twice). Paths under
// `base_dir` (the snapshot store's own writes), paths with a ".." component
// and paths outside every root are left out. Roots and paths are compared
// component by component.
std::map<std::string, std::vector<std::string>> route_changes(const CodebaseMap& codebases,
                                                              const std::vector<std::string>& paths,
                                                              std::string_view base_dir);

}  // namespace codebase_snapshot_manager
