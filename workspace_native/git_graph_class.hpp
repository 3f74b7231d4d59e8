// The JavaScript class `GitGraph`: the constructor opens the graph state of
// one workspace root (git_graph/git_graph.hpp) on the JavaScript thread;
// `getBfsPaths` and `getRelevantPaths` convert their arguments there and run
// as tasks of the shared runtime, each holding the shared state. git runs in
// the environment's child scope: an environment that ends kills a git still
// running for it.
//
// Thread safety: members run on the JavaScript thread; queries share the
// immutable state.
#pragma once

#include "napi_bridge/registry.hpp"

namespace workspace_native::git_graph_class {

// The class and its three members, for the module's export table.
napi_bridge::ClassRecord git_graph_class();

}  // namespace workspace_native::git_graph_class
