// Component map (grep_service): the grep client's search service.
//   grep_options.hpp       a search's options
//   grep_workspace.hpp     what the service needs of a workspace
//   grep_collector.hpp, grep_stream_sink.hpp  collected and streamed results
//   grep_debounce.hpp      refreshes after bursts of file events
//   grep_service.hpp       the service (this file)
// Data flow: host request -> service -> each workspace's search -> records
// collected or streamed back to the host.
//
// The search side of a grep client: answers `query` (results collected per
// requested path), `queryWithCallback` (records streamed to the host), the
// workspace statuses and the tracked state, over the client's workspaces.
//
// A search runs on a blocking thread and is awaited for at most the query
// deadline; a search the index cannot answer is not an error to the caller:
// the result is none and the reason is left in `last_unsupported_reason` for
// the host to fall back on.
//
// Thread safety: every member may be called from any thread at once. The
// workspace list is swapped under its own lock, so a running call sees the
// whole list or none of it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/event_sink.hpp"
#include "grep_service/grep_collector.hpp"
#include "grep_service/grep_options.hpp"
#include "grep_service/grep_stream_sink.hpp"
#include "grep_service/grep_workspace.hpp"

namespace varno {

inline constexpr std::chrono::seconds kQueryDeadline{2};

// Logs `error` through `events` (trace for "no index" and "busy", error
// otherwise) and returns the reason the host receives.
std::string classify_query_error(base::EventSink& events, const QueryError& error);

// A mutex-guarded optional text; the last writer wins.
class ReasonCell {
 public:
  void set(std::optional<std::string> reason);
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> value_;
};

using GrepQueryMap = std::unordered_map<std::string, QueryOutput>;
using TrackedStateMap = std::unordered_map<std::string, TrackedState>;

class GrepService {
 public:
  explicit GrepService(std::shared_ptr<base::EventSink> events,
                       std::chrono::steady_clock::duration deadline = kQueryDeadline)
      : events_(std::move(events)), deadline_(deadline) {}

  void set_workspaces(std::vector<std::shared_ptr<GrepWorkspace>> workspaces);
  // Empties the list and hands back what it held.
  std::vector<std::shared_ptr<GrepWorkspace>> take_workspaces();
  std::vector<std::shared_ptr<GrepWorkspace>> workspaces() const;

  // Fails (the host's rejection text) only for an unknown sort or mode.
  std::expected<std::optional<GrepQueryMap>, std::string> query(const std::vector<std::string>& paths,
                                                                const std::string& pattern,
                                                                const GrepSearchOptions& options);

  // Whether the delivery limit was reached; none when the index could not
  // answer.
  std::optional<bool> query_with_callback(const std::string& path, const std::string& pattern,
                                          const GrepSearchOptions& options, StreamDelivery deliver);

  std::vector<WorkspaceIndexStatus> workspace_statuses();

  // Keyed by workspace root; roots that are not valid UTF-8 are left out.
  // Blocking: run it on the blocking pool.
  std::expected<TrackedStateMap, std::string> tracked_state();

  // Routes a file event to the first workspace whose root contains `path`;
  // an event under no root is dropped.
  void file_event(WorkspaceChangeKind kind, const std::string& path);
  void warmup();

  ReasonCell& last_unsupported_reason() { return last_unsupported_reason_; }
  base::EventSink& events() { return *events_; }

 private:
  std::optional<std::shared_ptr<GrepWorkspace>> workspace_for(const std::vector<std::shared_ptr<GrepWorkspace>>& list,
                                                              std::string_view path) const;

  std::shared_ptr<base::EventSink> events_;
  std::chrono::steady_clock::duration deadline_;
  mutable std::mutex workspaces_mutex_;
  std::vector<std::shared_ptr<GrepWorkspace>> workspaces_;
  ReasonCell last_unsupported_reason_;
};

// The tracked state of each workspace, one at a time (blocking).
TrackedStateMap tracked_state_snapshot(const std::vector<std::shared_ptr<GrepWorkspace>>& workspaces);

}  // namespace varno
