// Test entry point: `poisonTreeLock(client)` fails inside the client's tree
// lock, leaving it poisoned as a broken invariant in a tree update would.
#include <node_api.h>

#include "base/error.hpp"
#include "merkle_client.hpp"
#include "napi_bridge/frame.hpp"

namespace {

napi_value poison_tree_lock(napi_env env, napi_callback_info info) {
  auto call = napi_bridge::read_call(env, info, 1);
  if (!call) {
    napi_bridge::throw_error(env, call.error());
    return nullptr;
  }
  auto object = napi_bridge::unwrap<workspace_native::merkle::MerkleClientObject>(env, call->args[0], "MerkleClient");
  if (!object) {
    napi_bridge::throw_error(env, object.error());
    return nullptr;
  }
  try {
    auto guard = (*object)->handle->tree()->tree.lock_or_panic();
    base::panic("poisoned by the test probe");
  } catch (const base::Panic&) {
  }
  return napi_bridge::undefined_value(env);
}

}  // namespace

NAPI_MODULE_INIT() {
  napi_value fn = nullptr;
  napi_create_function(env, "poisonTreeLock", NAPI_AUTO_LENGTH, &poison_tree_lock, nullptr, &fn);
  napi_set_named_property(env, exports, "poisonTreeLock", fn);
  return exports;
}
