// File events from the host: cheap bookkeeping on the calling (JavaScript)
// thread. An event is placed in the first workspace whose root holds its
// path, recorded as a dirty pending change (or, for the reflog of HEAD and
// the git index, as a git operation), and may wake the background work: a
// signal to the client's refresh task when many paths are pending, or the
// pending-processing job when enough dirty paths have piled up.
//
// Thread safety: `on_file_event` may run on any one thread at a time per
// routing table; it only takes the `head` and `pending` locks, never both,
// and never waits for index work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "index_manager/manager.hpp"
#include "overlay_index/pending_changes.hpp"

namespace varno {

struct FileEventWorkspace {
  std::shared_ptr<IndexManager> manager;
  // Tries to hand the pending-path count to the client's refresh task;
  // never waits (a full or closed channel drops it).
  std::function<void(std::uint64_t pending_count)> try_signal_refresh;
};

struct FileEventRouting {
  std::vector<FileEventWorkspace> workspaces;  // in the client's order
  // Notifies the tracked-state listeners with a workspace root.
  std::function<void(std::string_view root)> notify_listeners;
};

// `path` is the absolute path the host passes. Paths outside every
// workspace, and paths that leave their workspace through "..", are dropped.
void on_file_event(const FileEventRouting& routing, FileEventKind kind, std::string_view path);

// The pending-processing job: takes the pending changes when some are dirty,
// drops the ignored ones and puts the rest back clean.
void process_pending_events(IndexManager& manager);

}  // namespace varno
