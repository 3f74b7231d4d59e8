// Thread-safe function handles: how native code on any thread calls into
// JavaScript.
//
// `TsfnHandle` owns one Node-API thread-safe function (unlimited queue, one
// initial thread). It is released exactly once, by its destructor, and it
// knows when the host has finalized the function (environment torn down):
// calls are then dropped with napi_closing instead of touching freed host
// memory. `Callback` is the shared form used for JavaScript callbacks that
// receive text: the function is called with (null, value).
//
// Thread safety: `call` and the destructor may run on any thread. Creation runs
// on the JavaScript thread.
#pragma once

#include <node_api.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "napi_bridge/native_error.hpp"

namespace napi_bridge {

class TsfnHandle {
 public:
  // `call_js` receives the data pointer handed to `call`; when the environment
  // is gone it is called with env == nullptr and must only free the data.
  // `function` may be null when `call_js` does all the work; `context` is
  // handed to `call_js` as it is.
  static std::expected<std::shared_ptr<TsfnHandle>, NativeError> create(napi_env env, napi_value function,
                                                                        std::string_view resource_name,
                                                                        napi_threadsafe_function_call_js call_js,
                                                                        void* context = nullptr);
  ~TsfnHandle();
  TsfnHandle(const TsfnHandle&) = delete;
  TsfnHandle& operator=(const TsfnHandle&) = delete;

  // Queues one call. On any status but napi_ok the data was not taken.
  napi_status call(void* data, napi_threadsafe_function_call_mode mode);

  // Lets the host exit its event loop while this handle is alive.
  void unref(napi_env env);

 private:
  TsfnHandle() = default;
  static void finalize(napi_env env, void* finalize_data, void* hint);

  struct Shared {
    std::mutex m;
    napi_threadsafe_function tsfn = nullptr;
    bool alive = true;  // false once the host finalized the function
  };
  std::shared_ptr<Shared> shared_;
};

// For a thread-safe function's JavaScript-thread callback whose call into
// JavaScript failed with `status`: hands the thrown exception (or, when none is
// pending, an Error naming the failure) to the host's uncaught-exception path.
void report_uncaught(napi_env env, napi_status status);

// A JavaScript function that receives one text, callable from any thread.
class Callback {
 public:
  static std::expected<Callback, NativeError> from_js(napi_env env, napi_value value);

  // Non-blocking; the status is for callers that care (most ignore it).
  napi_status call(std::string value) const;

 private:
  std::shared_ptr<TsfnHandle> handle_;
};

}  // namespace napi_bridge
