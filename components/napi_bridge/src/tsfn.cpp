#include "napi_bridge/tsfn.hpp"

namespace napi_bridge {
namespace {


void call_with_text(napi_env env, napi_value js_callback, void*, void* data) {
  std::unique_ptr<std::string> text(static_cast<std::string*>(data));
  if (env == nullptr || js_callback == nullptr) return;
  napi_value argv[2] = {nullptr, nullptr};
  napi_value undefined = nullptr, result = nullptr;
  napi_status status = napi_get_null(env, &argv[0]);
  if (status == napi_ok) status = napi_create_string_utf8(env, text->data(), text->size(), &argv[1]);
  if (status == napi_ok) status = napi_get_undefined(env, &undefined);
  if (status == napi_ok) status = napi_call_function(env, undefined, js_callback, 2, argv, &result);
  if (status != napi_ok) report_uncaught(env, status);
}

}  // namespace

void report_uncaught(napi_env env, napi_status status) {
  constexpr std::string_view kCallFailed = "Call JavaScript callback failed in threadsafe function";
  napi_value exception = nullptr;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_get_and_clear_last_exception(env, &exception);
  } else {
    exception = error_to_js(env, NativeError::from_status(status, std::string(kCallFailed)));
  }
  if (exception != nullptr) napi_fatal_exception(env, exception);
}

std::expected<std::shared_ptr<TsfnHandle>, NativeError> TsfnHandle::create(
    napi_env env, napi_value function, std::string_view resource_name, napi_threadsafe_function_call_js call_js,
    void* context) {
  std::shared_ptr<TsfnHandle> handle(new TsfnHandle());
  handle->shared_ = std::make_shared<Shared>();
  napi_value name = nullptr;
  napi_status status = napi_create_string_utf8(env, resource_name.data(), resource_name.size(), &name);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, ""));
  // The finalizer holds its own reference to the shared state, which outlives
  // both the handle and the host's function.
  auto* finalize_ref = new std::shared_ptr<Shared>(handle->shared_);
  napi_threadsafe_function tsfn = nullptr;
  status = napi_create_threadsafe_function(env, function, nullptr, name, 0, 1, finalize_ref, &TsfnHandle::finalize,
                                           context, call_js, &tsfn);
  if (status != napi_ok) {
    delete finalize_ref;
    return std::unexpected(NativeError::from_status(status, ""));
  }
  handle->shared_->tsfn = tsfn;
  return handle;
}

void TsfnHandle::finalize(napi_env, void* finalize_data, void*) {
  std::unique_ptr<std::shared_ptr<Shared>> shared(static_cast<std::shared_ptr<Shared>*>(finalize_data));
  std::lock_guard lock((*shared)->m);
  (*shared)->alive = false;
  (*shared)->tsfn = nullptr;
}

TsfnHandle::~TsfnHandle() {
  if (!shared_) return;
  std::lock_guard lock(shared_->m);
  if (shared_->alive && shared_->tsfn != nullptr) {
    napi_release_threadsafe_function(shared_->tsfn, napi_tsfn_release);
    // After the release the host may finalize at any time; never touch it again.
    shared_->tsfn = nullptr;
  }
}

napi_status TsfnHandle::call(void* data, napi_threadsafe_function_call_mode mode) {
  std::lock_guard lock(shared_->m);
  if (!shared_->alive || shared_->tsfn == nullptr) return napi_closing;
  return napi_call_threadsafe_function(shared_->tsfn, data, mode);
}

void TsfnHandle::unref(napi_env env) {
  std::lock_guard lock(shared_->m);
  if (shared_->alive && shared_->tsfn != nullptr) napi_unref_threadsafe_function(env, shared_->tsfn);
}

std::expected<Callback, NativeError> Callback::from_js(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, ""));
  if (type != napi_function) return std::unexpected(NativeError::from_status(napi_function_expected, ""));
  auto handle = TsfnHandle::create(env, value, "dorvil_native_callback", &call_with_text);
  if (!handle) return std::unexpected(handle.error());
  (*handle)->unref(env);
  Callback cb;
  cb.handle_ = std::move(*handle);
  return cb;
}

napi_status Callback::call(std::string value) const {
  if (!handle_) return napi_closing;
  auto* data = new std::string(std::move(value));
  napi_status status = handle_->call(data, napi_tsfn_nonblocking);
  if (status != napi_ok) delete data;
  return status;
}

}  // namespace napi_bridge

