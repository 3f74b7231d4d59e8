#pragma once
// Failures on the way to and from JavaScript: a Node-API status with a reason
// text, thrown as C++ exceptions inside a callback and turned into one
// JavaScript Error (message = reason, code = status name) at its edge.
//
// Thread safety: JsFailure is a plain value; `throw_to_js` and `guard` run on
// the JavaScript thread only.
#include <node_api.h>

#include <exception>
#include <string>
#include <utility>

#include "napi_bridge/native_error.hpp"

namespace chunker {

struct JsFailure : std::exception {
  JsFailure(napi_status status, std::string reason) : status(status), reason(std::move(reason)) {}
  const char* what() const noexcept override { return reason.c_str(); }
  // "Status, reason" (the status alone when the reason is empty).
  std::string display() const;
  napi_status status;
  std::string reason;
};

inline JsFailure generic_failure(std::string reason) { return JsFailure(napi_generic_failure, std::move(reason)); }

// Throws JsFailure{status, message} when a Node-API call failed.
inline void check(napi_status status, const char* message) {
  if (status != napi_ok) throw JsFailure(status, message);
}

// The Error object of a failure; a JavaScript exception already pending wins.
napi_value make_error(napi_env env, const JsFailure& failure);
// Throws the failure into JavaScript (see make_error); nothing new for
// "PendingException".
void throw_to_js(napi_env env, const JsFailure& failure);

// The failure a caught exception stands for: a JsFailure as it is, any other
// exception as a panic with its text.
JsFailure failure_of(std::exception_ptr error);

// The failure as the Node-API layer's error, for a promise to reject with; a
// JavaScript exception already pending wins (see make_error).
napi_bridge::NativeError native_error(napi_env env, const JsFailure& failure);

// "Failed to parse file\n\nCaused by:\n    GenericFailure, ..." with every
// further line of the cause indented too.
std::string context_chain(const std::string& phrase, const JsFailure& cause);

// Runs a callback body, turning every C++ exception into a thrown JavaScript
// error; returns the body's value or nullptr after a throw.
template <class F>
napi_value guard(napi_env env, F&& body) {
  try {
    return body();
  } catch (...) {
    throw_to_js(env, failure_of(std::current_exception()));
  }
  return nullptr;
}

}  // namespace chunker
