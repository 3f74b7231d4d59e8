// The values that the history and snapshot classes' promises resolve with.
//
// `history_cycle_result_to_js` builds `runCycle`'s object: `kind` ("Success"
// or "Failed"), then `hasPending` and `error` ({code, retryStrategy}) only
// when the result has them, in that order.
//
// Everything here runs on the JavaScript thread.
#pragma once

#include <node_api.h>

#include <expected>

#include "history_session/cycle_result.hpp"
#include "napi_bridge/native_error.hpp"

namespace workspace_native::snapshot {

std::expected<napi_value, napi_bridge::NativeError> history_cycle_result_to_js(napi_env env,
                                                                               history_session::CycleResult result);

}  // namespace workspace_native::snapshot
