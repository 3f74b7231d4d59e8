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

#include "base/child_scope.hpp"
#include "base/event_sink.hpp"
#include "grep_client_convert.hpp"
#include "napi_bridge/registry.hpp"
#include "grep_service/grep_debounce.hpp"
#include "grep_service/grep_service.hpp"
#include "managed_workspaces/managed_workspaces.hpp"

namespace workspace_native::grep {

using varno::ManagerSettings;
using varno::WorkspaceSource;
using varno::index_manager_workspaces;

ManagerSettings manager_settings_from(const GrepClientOptions& options);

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
    std::shared_ptr<base::EventSink> events, std::shared_ptr<base::ChildScope> children = nullptr);

// The class and its thirteen members, for the module's export table.
napi_bridge::ClassRecord grep_client_class();

}  // namespace workspace_native::grep
