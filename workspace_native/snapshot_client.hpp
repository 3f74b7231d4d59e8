// The JavaScript class `CodebaseSnapshotClient`: local git snapshots of the
// editor's codebases over one snapshots directory, packs of the snapshot
// commits the backend has not registered, and the registration refs. The
// constructor builds the client's log dispatcher (and trace export when
// asked), then the snapshot manager; the asynchronous members run their
// bodies (snapshot_client_service.hpp) on the shared runtime and settle on
// the JavaScript thread.
//
// Thread safety: every member is called on the JavaScript thread; the state
// behind the object is shared with the bodies still running.
#pragma once

#include "napi_bridge/registry.hpp"

namespace workspace_native::snapshot {

// The class and its sixteen members, for the module's export table.
napi_bridge::ClassRecord codebase_snapshot_client_class();

}  // namespace workspace_native::snapshot
