#include "js_error.hpp"

namespace chunker {

std::string JsFailure::display() const {
  std::string out(napi_bridge::status_name(status));
  if (!reason.empty()) out += ", " + reason;
  return out;
}

namespace {

// The JavaScript exception pending on `env`, taken off it; null when none is.
napi_value take_pending_exception(napi_env env) {
  bool pending = false;
  napi_value exception = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &exception);
  return exception;
}

}  // namespace

napi_value make_error(napi_env env, const JsFailure& failure) {
  if (napi_value pending = take_pending_exception(env)) return pending;
  return napi_bridge::error_to_js(env, napi_bridge::NativeError::from_status(failure.status, failure.reason));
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
  if (napi_value pending = take_pending_exception(env)) {
    return napi_bridge::NativeError::from_thrown(env, pending, failure.reason);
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
