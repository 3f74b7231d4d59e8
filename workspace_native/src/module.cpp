// Node-API registration entry of workspace_native.
#include <node_api.h>

#include "module_table.hpp"
#include "napi_bridge/runtime_slot.hpp"

NAPI_MODULE_INIT() {
  napi_status status = napi_bridge::attach_environment(env);
  if (status != napi_ok) {
    const char* what = napi_bridge::runtime() ? "Failed to add env cleanup hook"
                                              : "Failed to build the asynchronous runtime";
    napi_bridge::throw_error(env, napi_bridge::NativeError::from_status(status, what));
    return nullptr;
  }
  return napi_bridge::define_exports(env, exports, workspace_native::module_table());
}
