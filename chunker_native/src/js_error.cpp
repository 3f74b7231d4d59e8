#include "js_error.hpp"

namespace chunker {

std::string JsFailure::display() const {
  std::string out(napi_bridge::status_name(status));
  if (!reason.empty()) out += ", " + reason;
  return out;
}

napi_value make_error(napi_env env, const JsFailure& failure) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  napi_value error = nullptr;
  if (pending) {
    napi_get_and_clear_last_exception(env, &error);
    return error;
  }
  napi_value code = nullptr;
  napi_value message = nullptr;
  std::string_view name = napi_bridge::status_name(failure.status);
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, failure.reason.data(), failure.reason.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &error) != napi_ok) {
    return nullptr;
  }
  return error;
}

JsFailure failure_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const JsFailure& failure) {
    return failure;
  } catch (const std::exception& panic) {
    return generic_failure(panic.what());
  } catch (...) {
  }
  return generic_failure("A panic occurred without a message");
}

napi_bridge::NativeError native_error(napi_env env, const JsFailure& failure) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    return napi_bridge::NativeError::from_thrown(env, exception, failure.reason);
  }
  return napi_bridge::NativeError::from_status(failure.status, failure.reason);
}

void throw_to_js(napi_env env, const JsFailure& failure) {
  if (failure.status == napi_pending_exception) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) return;
  }
  napi_value error = make_error(env, failure);
  if (error) napi_throw(env, error);
}

std::string context_chain(const std::string& phrase, const JsFailure& cause) {
  std::string out = phrase + "\n\nCaused by:\n    ";
  for (char c : cause.display()) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace chunker
