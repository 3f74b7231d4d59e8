// The common shape of a class member callback: read the call, run the body
// with the shared runtime current, and turn a failure into a JavaScript
// exception; for instance members, unwrap the native object behind `this`
// first.
//
// Thread safety: JavaScript thread only.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <expected>
#include <string_view>

#include "napi_bridge/frame.hpp"

namespace napi_bridge {

// `body(CallFrame&)` returns std::expected<napi_value, NativeError>.
template <typename Body>
napi_value member(napi_env env, napi_callback_info info, std::size_t parameters, Body body) {
  auto call = read_call(env, info, parameters);
  if (!call) {
    throw_error(env, call.error());
    return nullptr;
  }
  return run_sync(env, [&]() -> std::expected<napi_value, NativeError> { return body(*call); });
}

// `body(CallFrame&, T&)` receives the native object of class `class_name`.
template <typename T, typename Body>
napi_value instance_member(napi_env env, napi_callback_info info, std::size_t parameters, std::string_view class_name,
                           Body body) {
  return member(env, info, parameters, [&](CallFrame& call) -> std::expected<napi_value, NativeError> {
    auto object = unwrap<T>(env, call.self, class_name);
    if (!object) return std::unexpected(object.error());
    return body(call, **object);
  });
}

}  // namespace napi_bridge
