#include "napi_bridge/frame.hpp"

namespace napi_bridge {
namespace {

std::string_view value_type(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  return type_name(type);
}

NativeError conversion_error(napi_env env, napi_status status, napi_value value, std::string_view expected) {
  return NativeError::from_status(status, "Failed to convert napi value " + std::string(value_type(env, value)) +
                                              " into " + std::string(expected));
}

}  // namespace

std::expected<CallFrame, NativeError> read_call(napi_env env, napi_callback_info info, std::size_t parameters) {
  CallFrame frame;
  frame.args.assign(parameters, nullptr);
  std::size_t argc = parameters;
  napi_status status = napi_get_cb_info(env, info, &argc, frame.args.data(), &frame.self, nullptr);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, "Failed to initialize napi function call."));
  // Missing arguments read as undefined.
  for (std::size_t i = argc; i < parameters; ++i) napi_get_undefined(env, &frame.args[i]);
  return frame;
}

std::expected<bool, NativeError> to_bool(napi_env env, napi_value value) {
  bool out = false;
  napi_status status = napi_get_value_bool(env, value, &out);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, "Failed to convert napi value into a boolean"));
  return out;
}

std::expected<std::int32_t, NativeError> to_i32(napi_env env, napi_value value) {
  std::int32_t out = 0;
  napi_status status = napi_get_value_int32(env, value, &out);
  if (status != napi_ok) return std::unexpected(conversion_error(env, status, value, "a signed 32-bit integer"));
  return out;
}

std::expected<std::int64_t, NativeError> to_i64(napi_env env, napi_value value) {
  std::int64_t out = 0;
  napi_status status = napi_get_value_int64(env, value, &out);
  if (status != napi_ok) return std::unexpected(conversion_error(env, status, value, "a signed 64-bit integer"));
  return out;
}

std::expected<double, NativeError> to_f64(napi_env env, napi_value value) {
  double out = 0;
  napi_status status = napi_get_value_double(env, value, &out);
  if (status != napi_ok) return std::unexpected(conversion_error(env, status, value, "a floating-point number"));
  return out;
}

bool is_nullish(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return false;
  return type == napi_undefined || type == napi_null;
}

napi_value undefined_value(napi_env env) {
  napi_value u = nullptr;
  napi_get_undefined(env, &u);
  return u;
}

}  // namespace napi_bridge
