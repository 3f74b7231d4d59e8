// The JavaScript class `GrepClient`: indexed search over a fixed set of
// workspaces. Converts the members' arguments, forwards file events, keeps
// the tracked-state listeners and the last unsupported reason, and runs the
// asynchronous members on the shared runtime.
//
// Thread safety: every member is called on the JavaScript thread; the
// native state they share with running searches and background tasks is
// reference-counted and guarded by its own locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/event_sink.hpp"
#include "grep_client_convert.hpp"
#include "napi_bridge/registry.hpp"
#include "grep_service/grep_debounce.hpp"
#include "grep_service/grep_service.hpp"

namespace workspace_native::grep {

// Settings every workspace's index manager receives.
struct ManagerSettings {
  std::optional<std::string> external_builder_path;
  std::optional<std::vector<std::string>> excludes;
  std::chrono::nanoseconds max_age_since_created = std::chrono::seconds(259200);
  std::chrono::nanoseconds max_age_since_accessed = std::chrono::seconds(86400);
  std::uint64_t max_in_memory_documents = 10000;
  std::uint64_t max_revision_diff = 5000;
  std::uint32_t index_workers = 0;  // 0: one per processor
  std::uint32_t search_workers = 4;
};

ManagerSettings manager_settings_from(const GrepClientOptions& options);

// The workspaces of one client: built once per client (with the pools its
// workspaces share), then asked for each workspace in order.
class WorkspaceSource {
 public:
  virtual ~WorkspaceSource() = default;
  // Creates the workspace's index manager and starts its bootstrap; the
  // manager signals `debounce` when documents are pending. Fails with the
  // display text.
  virtual std::expected<std::shared_ptr<varno::GrepWorkspace>, std::string> create(
      const GrepWorkspaceSpec& spec, const ManagerSettings& settings,
      std::shared_ptr<varno::DebounceChannel> debounce) = 0;
};

// The workspaces over the search index manager, with the client's pools.
std::expected<std::unique_ptr<WorkspaceSource>, std::string> index_manager_workspaces(
    const ManagerSettings& settings, std::shared_ptr<base::EventSink> events,
    std::shared_ptr<varno::ListenerRegistry> listeners);

struct GrepClientState {
  struct Entry {
    std::shared_ptr<varno::GrepWorkspace> workspace;
    std::shared_ptr<varno::DebounceChannel> debounce;
    std::unique_ptr<varno::RefreshDebounceTask> task;
  };

  std::shared_ptr<base::EventSink> events;
  std::shared_ptr<varno::GrepService> service;
  std::shared_ptr<varno::ListenerRegistry> listeners = std::make_shared<varno::ListenerRegistry>();
  std::mutex entries_mutex;
  std::vector<Entry> entries;

  ~GrepClientState();
};

std::expected<std::unique_ptr<GrepClientState>, std::string> build_grep_client(
    const std::vector<GrepWorkspaceSpec>& workspaces, const GrepClientOptions& options,
    std::shared_ptr<base::EventSink> events);

// The class and its thirteen members, for the module's export table.
napi_bridge::ClassRecord grep_client_class();

}  // namespace workspace_native::grep
