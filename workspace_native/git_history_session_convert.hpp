// Reading `GitHistorySession`'s arguments: the constructor's options object
// and the extra request headers. Failures carry the host status and the
// reason, with " on GitHistorySessionOptions.<field>" for an option field.
//
// Everything here runs on the JavaScript thread.
#pragma once

#include <node_api.h>

#include <expected>

#include "history_session/history_session.hpp"
#include "napi_bridge/native_error.hpp"

namespace workspace_native::history {

// Reads snapshotsBaseDir, rpcBaseUrl, authToken and requestHeaders, in that
// order, and stops at the first failure.
std::expected<history_session::HistorySessionOptions, napi_bridge::NativeError> history_session_options_from_js(
    napi_env env, napi_value value);

// A plain object of header names to string values.
std::expected<history_session::HeaderPairs, napi_bridge::NativeError> request_headers_from_js(napi_env env,
                                                                                            napi_value value);

}  // namespace workspace_native::history
