// Asynchronous methods: create a promise, run the body on the shared runtime
// (or a companion of it), settle the promise on the JavaScript thread.
//
// The body returns Task<std::expected<T, NativeError>>. Its value is converted
// by `convert` on the JavaScript thread and resolves the promise; its error
// rejects it. An exception escaping the body (a broken invariant) rejects with
// "Panic in async function", or with the panic's text when that was a fixed
// text (base::panic). A body destroyed by runtime shut-down settles nothing.
// While the body runs, strong references keep `this` (when given) and any
// further objects the call names alive; they are released when the promise
// settles.
//
// Thread safety: `spawn_async` runs on the JavaScript thread; the body on
// runtime workers (`spawn_blocking_async`: on the blocking pool).
#pragma once

#include <node_api.h>

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "napi_bridge/native_error.hpp"
#include "napi_bridge/runtime_slot.hpp"
#include "napi_bridge/tsfn.hpp"

namespace napi_bridge {

template <typename T>
using Converter = std::function<std::expected<napi_value, NativeError>(napi_env, T)>;

namespace detail {

template <typename T>
struct PromiseContext {
  napi_deferred deferred = nullptr;
  std::vector<napi_ref> kept;
  Converter<T> convert;
};

inline void release_kept(napi_env env, std::vector<napi_ref>& kept) {
  for (napi_ref ref : kept) {
    std::uint32_t count = 0;
    napi_reference_unref(env, ref, &count);
    napi_delete_reference(env, ref);
  }
  kept.clear();
}

NativeError panic_error(std::exception_ptr e);

template <typename T>
void settle_on_js_thread(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<Outcome<T>> outcome(static_cast<Outcome<T>*>(data));
  std::unique_ptr<PromiseContext<T>> ctx(static_cast<PromiseContext<T>*>(context));
  if (env == nullptr) return;  // environment gone: nothing to settle
  release_kept(env, ctx->kept);
  if (*outcome) {
    // This runs inside the host's call into us: a converter that throws must
    // reject the promise, never unwind into the host.
    std::expected<napi_value, NativeError> value = std::unexpected(NativeError::generic(""));
    try {
      value = ctx->convert(env, std::move(**outcome));
    } catch (...) {
      value = std::unexpected(panic_error(std::current_exception()));
    }
    if (value) {
      napi_status status = napi_resolve_deferred(env, ctx->deferred, *value);
      if (status == napi_ok) return;
      // A rejected resolution is reported through the same promise.
      bool pending = false;
      if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_value ignored = nullptr;
        napi_get_and_clear_last_exception(env, &ignored);
      }
      napi_reject_deferred(env, ctx->deferred,
                           error_to_js(env, NativeError::from_status(status, "Resolve deferred value failed")));
      return;
    }
    napi_reject_deferred(env, ctx->deferred, error_to_js(env, value.error()));
    return;
  }
  napi_reject_deferred(env, ctx->deferred, error_to_js(env, outcome->error()));
}

}  // namespace detail

// `keep`: the objects held alive until the promise settles (null entries are
// skipped). The body runs on `rt`: the slot's runtime or a companion.
template <typename T, typename Body>
napi_value spawn_async_on(std::shared_ptr<base::rt::Runtime> rt, napi_env env, std::initializer_list<napi_value> keep,
                          Body body, Converter<T> convert) {
  // Checked before anything is made: a throw from here would unwind into the
  // host, and a settlement context made already would be lost.
  if (!rt) {
    throw_error(env, NativeError::generic("the runtime slot is empty while an environment exists"));
    return nullptr;
  }
  auto ctx = std::make_unique<detail::PromiseContext<T>>();
  ctx->convert = std::move(convert);
  ctx->kept.reserve(keep.size());
  for (napi_value object : keep) {
    if (object == nullptr) continue;
    napi_ref ref = nullptr;
    napi_status status = napi_create_reference(env, object, 1, &ref);
    if (status != napi_ok) {
      detail::release_kept(env, ctx->kept);
      throw_error(env, NativeError::from_status(status, "failed to create napi ref"));
      return nullptr;
    }
    ctx->kept.push_back(ref);
  }
  napi_value promise = nullptr;
  napi_status status = napi_create_promise(env, &ctx->deferred, &promise);
  if (status != napi_ok) {
    detail::release_kept(env, ctx->kept);
    throw_error(env, NativeError::from_status(status, "Create async resource name in JsDeferred failed"));
    return nullptr;
  }
  auto handle = TsfnHandle::create(env, nullptr, "napi_resolve_deferred", &detail::settle_on_js_thread<T>, ctx.get());
  if (!handle) {
    detail::release_kept(env, ctx->kept);
    throw_error(env, NativeError::from_status(handle.error().status, "Create threadsafe function in JsDeferred failed"));
    return nullptr;
  }
  ctx.release();  // owned by the settlement from here on

  // Used once: by the body's end, or never when shut-down destroys the body.
  auto settle = [handle = std::move(*handle)](Outcome<T> outcome) mutable {
    auto* data = new Outcome<T>(std::move(outcome));
    if (handle->call(data, napi_tsfn_blocking) != napi_ok) delete data;
    handle.reset();
  };
  rt->spawn([body = std::move(body), settle = std::move(settle)]() mutable -> base::rt::Task<void> {
    std::optional<Outcome<T>> outcome;
    std::exception_ptr failure;
    try {
      auto op = body();
      outcome.emplace(co_await std::move(op));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) outcome.emplace(std::unexpected(detail::panic_error(failure)));
    settle(std::move(*outcome));
  });
  return promise;
}

// On the slot's runtime.
template <typename T, typename Body>
napi_value spawn_async(napi_env env, std::initializer_list<napi_value> keep, Body body, Converter<T> convert) {
  return spawn_async_on<T>(runtime(), env, keep, std::move(body), std::move(convert));
}

template <typename T, typename Body>
napi_value spawn_async(napi_env env, napi_value this_object, Body body, Converter<T> convert) {
  return spawn_async<T>(env, {this_object}, std::move(body), std::move(convert));
}

namespace detail {
NativeError join_error(const base::rt::JoinError& error);
}  // namespace detail

// As `spawn_async` for work that blocks (file reads, libgit2, waiting on a
// child): `job` returns std::expected<T, NativeError> and runs on the
// runtime's blocking pool, so that however long it waits it holds none of
// the runtime's workers. A job that throws rejects as a body that throws.
template <typename T, typename Job>
napi_value spawn_blocking_async(napi_env env, napi_value this_object, Job job, Converter<T> convert) {
  return spawn_async<T>(
      env, {this_object},
      [job = std::move(job)]() mutable -> base::rt::Task<std::expected<T, NativeError>> {
        return [](Job work) -> base::rt::Task<std::expected<T, NativeError>> {
          // The runtime this body runs on: the shared slot may already be
          // empty while bodies already running still finish.
          auto* rt = base::rt::Runtime::current();
          if (rt == nullptr) co_return std::unexpected(NativeError::generic("Panic in async function"));
          auto handle = rt->spawn_blocking(std::move(work));
          auto join = handle.join();
          auto joined = co_await std::move(join);
          if (!joined) co_return std::unexpected(detail::join_error(joined.error()));
          co_return std::move(*joined);
        }(std::move(job));
      },
      std::move(convert));
}

}  // namespace napi_bridge
