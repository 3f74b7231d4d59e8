// The JavaScript class `GitHistorySession`: uploads the commit history of
// codebases to the backend snapshot service in cycles.
//
// The constructor reads `GitHistorySessionOptions` (`snapshotsBaseDir`,
// `rpcBaseUrl`, `authToken`, `requestHeaders`, all required) and opens the
// native session (history_session.hpp): the URL's shared service client and
// the session's own `state.db` connection. `runCycle(codebaseUuid, repoPath)`
// runs one cycle on the shared runtime and resolves with its result; the
// other members are synchronous. `dispose` stops a running cycle's upload
// and makes later cycles resolve as "session_disposed".
//
// Thread safety: every member is called on the JavaScript thread; cycles run
// on runtime workers and hold their own references to the session.
#pragma once

#include <memory>

#include "history_session/history_session.hpp"
#include "napi_bridge/client_jobs.hpp"
#include "napi_bridge/registry.hpp"

namespace workspace_native::history {

// The native object behind a `GitHistorySession`; the host's finalizer frees
// it without raising the session's cancellation signal.
struct GitHistorySessionObject {
  std::shared_ptr<history_session::HistorySession> session;
  napi_bridge::ClientJobs jobs = napi_bridge::new_client_jobs();
};

// The class and its five members, for the module's export table.
napi_bridge::ClassRecord git_history_session_class();

}  // namespace workspace_native::history
