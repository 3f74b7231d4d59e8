// What a grep client needs of one workspace's index manager, and the
// records it reports about a workspace: its index status and its tracked
// state (pending worktree changes and branch).
//
// Thread safety: implementations are shared between the client, its running
// searches and its background tasks; every member may be called from any
// thread at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>

#include "index_query/query_error.hpp"
#include "index_query/query_options.hpp"
#include "index_query/records.hpp"

namespace varno {

// A worktree change as the service sees it; the workspace converts from the
// index manager's own record of changes.
enum class WorkspaceChangeKind : std::uint8_t { Created = 0, Modified = 1, Deleted = 2 };
using WorkspaceChanges = std::unordered_map<std::string, WorkspaceChangeKind>;

struct ReadyIndexStatus {
  std::string commit_sha;  // 40 lowercase hex digits
  bool is_dirty = false;
  std::uint32_t pending = 0;
  friend bool operator==(const ReadyIndexStatus&, const ReadyIndexStatus&) = default;
};

struct WorkspaceIndexStatus {
  std::string workspace_path;
  std::optional<ReadyIndexStatus> ready;
  std::optional<std::string> no_index_reason;
  std::optional<std::string> bootstrap;
  std::optional<double> no_index_size;
  friend bool operator==(const WorkspaceIndexStatus&, const WorkspaceIndexStatus&) = default;
};

struct TrackedState {
  std::optional<std::string> git_status;
  std::optional<std::string> git_branch_name;
  friend bool operator==(const TrackedState&, const TrackedState&) = default;
};

class GrepWorkspace {
 public:
  virtual ~GrepWorkspace() = default;

  // The worktree root as given (not necessarily valid UTF-8).
  virtual const std::string& root() const = 0;

  // Runs one index query to its end on the calling thread, handing records
  // to `target`. Success carries whether `target` reached its limit.
  virtual std::expected<bool, QueryError> search(const std::string& query, const QueryOptions& options,
                                                 RecordTarget& target) = 0;

  // Never waits for the index lock.
  virtual WorkspaceIndexStatus status() = 0;

  // The pending worktree changes, or none when the workspace keeps no
  // pending-change set.
  virtual std::optional<WorkspaceChanges> pending_changes() = 0;
  virtual std::optional<std::string> branch_name() = 0;

  // Starts a refresh on the index pool without waiting for it.
  virtual void refresh() = 0;
  virtual void file_event(WorkspaceChangeKind kind, const std::string& path) = 0;
};

// The status of a workspace without a loaded index, from the manager's
// state byte (0 "pending", 1 "too_large", 2 "build_failed", 3 "error",
// 4 "ready", anything else "pending"), its recorded size and its bootstrap
// state. `root` that is not valid UTF-8 is reported as "<unknown>".
WorkspaceIndexStatus no_index_status(const std::string& root, std::uint8_t state, std::uint64_t size,
                                     std::optional<std::string> bootstrap);
std::string workspace_path_text(const std::string& root);

// One line per change, sorted by path: " M", " A" or " D", a space, the path.
std::string format_git_status(const WorkspaceChanges& changes);

}  // namespace varno
