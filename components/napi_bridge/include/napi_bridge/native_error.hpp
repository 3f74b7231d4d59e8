// The error record of the Node-API layer and how it reaches JavaScript.
//
// A NativeError has a Node-API status, a reason text and, rarely, a JavaScript
// error value carried as it is. Thrown or rejected it becomes a JavaScript
// Error whose `code` is the status name and whose message is the reason (or
// the carried value itself when that is an Error).
//
// Thread safety: values; the functions taking `napi_env` run on that
// environment's JavaScript thread only.
#pragma once

#include <node_api.h>

#include <memory>
#include <string>
#include <string_view>

namespace napi_bridge {

// "Ok", "InvalidArg", ... "NoExternalBuffersAllowed"; "Unknown" otherwise.
std::string_view status_name(napi_status status);

// "Undefined", "Null", "Boolean", ... by napi_typeof; "Unknown" otherwise.
std::string_view type_name(napi_valuetype type);

struct NativeError {
  napi_status status = napi_generic_failure;
  std::string reason;
  // A JavaScript value thrown by a callback, kept as a reference on its
  // environment; only ever touched on that environment's thread.
  std::shared_ptr<napi_ref__> raw_error;

  std::string message() const { return reason; }

  static NativeError generic(std::string reason) { return {napi_generic_failure, std::move(reason), nullptr}; }
  static NativeError from_status(napi_status status, std::string reason) {
    return {status, std::move(reason), nullptr};
  }
};

// The JavaScript value of an error: the carried Error itself, else a new Error
// with `code` = status name and message = reason.
napi_value error_to_js(napi_env env, const NativeError& error);

// Throws `error` into JavaScript unless an exception is already pending (that
// one then stays pending and `error` is dropped).
void throw_error(napi_env env, const NativeError& error);

// The status of the last failed Node-API call on `env`.
napi_status last_status(napi_env env);

}  // namespace napi_bridge
