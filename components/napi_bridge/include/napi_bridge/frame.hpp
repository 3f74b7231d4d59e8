// The method call frame shared by every class member callback: reading the
// call, unwrapping `this`, argument conversion, wrapping a new native object,
// and running a synchronous body without letting anything unwind into the
// host.
//
// Thread safety: JavaScript thread only.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "napi_bridge/native_error.hpp"
#include "napi_bridge/runtime_slot.hpp"

namespace napi_bridge {

struct CallFrame {
  napi_value self = nullptr;
  std::vector<napi_value> args;  // exactly the member's parameter count; missing ones read undefined
};

// "Failed to initialize napi function call." with the host's status.
std::expected<CallFrame, NativeError> read_call(napi_env env, napi_callback_info info, std::size_t parameters);

// The native object behind `self`, or "Failed to unwrap exclusive reference of
// `Class` type from napi value".
template <typename T>
std::expected<T*, NativeError> unwrap(napi_env env, napi_value self, std::string_view class_name) {
  void* native = nullptr;
  napi_status status = self != nullptr ? napi_unwrap(env, self, &native) : napi_invalid_arg;
  if (status != napi_ok || native == nullptr)
    return std::unexpected(NativeError::from_status(
        status == napi_ok ? napi_invalid_arg : status,
        "Failed to unwrap exclusive reference of `" + std::string(class_name) + "` type from napi value"));
  return static_cast<T*>(native);
}

// Attaches `object` to `self`; the host's finalizer destroys it.
template <typename T>
std::expected<void, NativeError> wrap(napi_env env, napi_value self, std::unique_ptr<T> object) {
  napi_status status = napi_wrap(
      env, self, object.get(), [](napi_env, void* data, void*) { delete static_cast<T*>(data); }, nullptr, nullptr);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, "Failed to initialize class `constructor`"));
  object.release();
  return {};
}

// Argument conversions.
std::expected<bool, NativeError> to_bool(napi_env env, napi_value value);
std::expected<std::int32_t, NativeError> to_i32(napi_env env, napi_value value);
std::expected<std::int64_t, NativeError> to_i64(napi_env env, napi_value value);
std::expected<double, NativeError> to_f64(napi_env env, napi_value value);
bool is_nullish(napi_env env, napi_value value);  // undefined or null: an absent optional argument

// A list: "Given napi value is not an array" (InvalidArg), "Failed to get
// element with index `i`", or the element's own conversion error.
template <typename Convert>
auto to_list(napi_env env, napi_value value, Convert convert)
    -> std::expected<std::vector<typename std::invoke_result_t<Convert, napi_env, napi_value>::value_type>,
                     NativeError> {
  using Elem = typename std::invoke_result_t<Convert, napi_env, napi_value>::value_type;
  bool is_array = false;
  if (napi_is_array(env, value, &is_array) != napi_ok || !is_array)
    return std::unexpected(NativeError::from_status(napi_invalid_arg, "Given napi value is not an array"));
  std::uint32_t length = 0;
  napi_status status = napi_get_array_length(env, value, &length);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, "Failed to get array length"));
  std::vector<Elem> out;
  out.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    status = napi_get_element(env, value, i, &element);
    if (status != napi_ok)
      return std::unexpected(
          NativeError::from_status(status, "Failed to get element with index `" + std::to_string(i) + "`"));
    auto converted = convert(env, element);
    if (!converted) return std::unexpected(converted.error());
    out.push_back(std::move(*converted));
  }
  return out;
}

napi_value undefined_value(napi_env env);

// Runs a synchronous body with the shared runtime current. A NativeError
// result is thrown; an exception (a broken invariant) is thrown as a
// GenericFailure error instead of unwinding into the host.
template <typename Body>
napi_value run_sync(napi_env env, Body body) {
  try {
    std::expected<napi_value, NativeError> result = with_runtime(body);
    if (!result) {
      throw_error(env, result.error());
      return nullptr;
    }
    return *result;
  } catch (...) {
    base::PanicReport report = base::describe_exception(std::current_exception());
    LOG_ERROR("napi_bridge::frame", "synchronous member panicked", {"panic", report.text});
    throw_error(env, NativeError::generic(report.fixed ? report.text : std::string("Panic in sync function")));
    return nullptr;
  }
}

}  // namespace napi_bridge
