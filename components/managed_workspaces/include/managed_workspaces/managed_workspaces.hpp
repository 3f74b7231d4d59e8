// The grep service's workspaces over the search index manager: one index
// manager per workspace, all sharing one client's index pool, job runner and
// search pool.
//
// Data flow: `index_manager_workspaces` makes the pools once per client;
// `WorkspaceSource::create` then checks that the workspace is a repository
// with a worktree, makes its manager (with the in-process builder, or the
// external varnoctl when a path is set), starts the bootstrap, and hands the
// service a `GrepWorkspace` that searches through the manager and routes
// file events to it.
//
// Thread safety: a `WorkspaceSource` may be used from any thread; the
// workspaces it makes are safe for concurrent use, as `GrepWorkspace` asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/child_scope.hpp"
#include "base/event_sink.hpp"
#include "grep_service/grep_debounce.hpp"
#include "grep_service/grep_service.hpp"
#include "grep_service/grep_workspace.hpp"

namespace varno {

// Settings every workspace's index manager receives.
struct ManagerSettings {
  std::optional<std::string> external_builder_path;
  // The external builder's children run in this scope (when set): its
  // owner's end kills a build still running for it.
  std::shared_ptr<base::ChildScope> children;
  std::optional<std::vector<std::string>> excludes;
  std::chrono::nanoseconds max_age_since_created = std::chrono::seconds(259200);
  std::chrono::nanoseconds max_age_since_accessed = std::chrono::seconds(86400);
  std::uint64_t max_in_memory_documents = 10000;
  std::uint64_t max_revision_diff = 5000;
  std::uint32_t index_workers = 0;  // 0: one per processor
  std::uint32_t search_workers = 4;
};

// The workspaces of one client: built once per client (with the pools its
// workspaces share), then asked for each workspace in order.
class WorkspaceSource {
 public:
  virtual ~WorkspaceSource() = default;
  // Creates the workspace's index manager and starts its bootstrap; the
  // manager signals `debounce` when documents are pending. Fails with the
  // display text.
  virtual std::expected<std::shared_ptr<GrepWorkspace>, std::string> create(
      const std::string& path, const ManagerSettings& settings,
      std::shared_ptr<DebounceChannel> debounce) = 0;
};

// The workspaces over the search index manager, with the client's pools.
std::expected<std::unique_ptr<WorkspaceSource>, std::string> index_manager_workspaces(
    const ManagerSettings& settings, std::shared_ptr<base::EventSink> events,
    std::shared_ptr<ListenerRegistry> listeners);

}  // namespace varno
