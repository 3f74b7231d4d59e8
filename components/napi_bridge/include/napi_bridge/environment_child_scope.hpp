// The child scope of a JavaScript environment (base/child_scope.hpp).
//
// Calls that start child processes make this scope current while they spawn
// their task; the environment's teardown (a worker thread that ends, the main
// thread that exits) closes it, which kills the children those calls still
// have running, so none outlives the environment that asked for it. Closing
// only sends signals: the JavaScript thread never waits for a child.
//
// Thread safety: may be called from any thread; the scope is made on the
// environment's JavaScript thread, which also runs the teardown.
#pragma once

#include <node_api.h>

#include <memory>

#include "base/child_scope.hpp"

namespace napi_bridge {

// The scope of `env`, made at the first call; null when the teardown hook
// cannot be added (children then run unscoped, as before).
std::shared_ptr<base::ChildScope> environment_child_scope(napi_env env);

}  // namespace napi_bridge
