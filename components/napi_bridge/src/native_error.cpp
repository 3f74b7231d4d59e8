#include "napi_bridge/native_error.hpp"

namespace napi_bridge {

std::shared_ptr<ThrownValue> ThrownValue::carry(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  if (value == nullptr || napi_create_reference(env, value, 1, &ref) != napi_ok) return nullptr;
  return std::shared_ptr<ThrownValue>(new ThrownValue(env, ref));
}

napi_value ThrownValue::take(napi_env env) {
  if (env != env_ || ref_ == nullptr) return nullptr;
  napi_value value = nullptr;
  if (napi_get_reference_value(env, ref_, &value) != napi_ok) value = nullptr;
  napi_delete_reference(env, ref_);
  ref_ = nullptr;
  return value;
}

napi_value error_to_js(napi_env env, const NativeError& error) {
  if (error.thrown) {
    napi_value value = error.thrown->take(env);
    bool is_error = false;
    if (value != nullptr && napi_is_error(env, value, &is_error) == napi_ok && is_error) return value;
  }
  napi_value code = nullptr, message = nullptr, js_error = nullptr;
  std::string_view name = status_name(error.status);
  napi_create_string_utf8(env, name.data(), name.size(), &code);
  napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message);
  napi_create_error(env, code, message, &js_error);
  return js_error;
}

void throw_error(napi_env env, const NativeError& error) {
  if (error.status == napi_pending_exception) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    napi_throw(env, exception);
    return;
  }
  napi_value value = error_to_js(env, error);
  if (value != nullptr) napi_throw(env, value);
}

napi_status last_status(napi_env env) {
  const napi_extended_error_info* info = nullptr;
  if (napi_get_last_error_info(env, &info) != napi_ok || info == nullptr) return napi_generic_failure;
  return info->error_code;
}

}  // namespace napi_bridge
