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

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace napi_bridge {

// "Ok", "InvalidArg", ... "NoExternalBuffersAllowed"; "Unknown" otherwise.
std::string_view status_name(napi_status status);

// "Undefined", "Null", "Boolean", ... by napi_typeof; "Unknown" otherwise.
std::string_view type_name(napi_valuetype type);

// A JavaScript value thrown into native code, kept alive by a strong reference
// on its environment until it is taken back. May travel between threads; only
// `carry` and `take` touch the host, on the value's own JavaScript thread. A
// value never taken is freed with its environment.
class ThrownValue {
 public:
  static std::shared_ptr<ThrownValue> carry(napi_env env, napi_value value);
  ThrownValue(const ThrownValue&) = delete;
  ThrownValue& operator=(const ThrownValue&) = delete;

  // The value, once, with its reference deleted; null when already taken or
  // asked on another environment.
  napi_value take(napi_env env);

 private:
  ThrownValue(napi_env env, napi_ref ref) : env_(env), ref_(ref) {}
  napi_env env_;
  napi_ref ref_;
};

struct NativeError {
  napi_status status = napi_generic_failure;
  std::string reason;
  // Rarely: a JavaScript value thrown by a callback while the operation ran.
  std::shared_ptr<ThrownValue> thrown;

  std::string message() const { return reason; }

  static NativeError generic(std::string reason) { return {napi_generic_failure, std::move(reason), nullptr}; }
  static NativeError from_status(napi_status status, std::string reason) {
    return {status, std::move(reason), nullptr};
  }
  // Carries `value` (thrown by JavaScript on `env`'s thread); `reason` is the
  // message used when `value` turns out not to be an Error.
  static NativeError from_thrown(napi_env env, napi_value value, std::string reason) {
    return {napi_generic_failure, std::move(reason), ThrownValue::carry(env, value)};
  }
};

// The JavaScript value of an error: the carried Error itself (taken, so asked
// once), else a new Error with `code` = status name and message = reason.
napi_value error_to_js(napi_env env, const NativeError& error);

// Throws `error` into JavaScript unless an exception is already pending (that
// one then stays pending and `error` is dropped).
void throw_error(napi_env env, const NativeError& error);

// The status of the last failed Node-API call on `env`.
napi_status last_status(napi_env env);

// A conversion's or a member's result.
template <typename T>
using Outcome = std::expected<T, NativeError>;

}  // namespace napi_bridge
