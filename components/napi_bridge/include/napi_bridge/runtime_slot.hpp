// The process-wide runtime slot of a Node-API module.
//
// The module's start-up builds the shared runtime and hands it over once; the
// first runtime handed over is kept, a later one is shut down at once. Every
// environment (main thread, worker threads) that registers the module is
// counted; when the last one is torn down the runtime is shut down. An
// environment that registers after that gets a fresh runtime built with the
// same settings, so the slot holds a running runtime whenever an environment
// exists. Companion runtimes (below) share the slot's life.
//
// Thread safety: all functions may be called from any thread; `attach` runs on
// the registering environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "base/runtime.hpp"

namespace napi_bridge {

// Hands `runtime` to the slot; false (and `runtime` shut down) when the slot is
// already set. `rebuild` makes a replacement after the last environment left;
// with a null `runtime` it also makes the first one, when the first
// environment attaches.
bool set_runtime(std::shared_ptr<base::rt::Runtime> runtime,
                 std::function<std::shared_ptr<base::rt::Runtime>()> rebuild);

// The runtime in the slot, or null.
std::shared_ptr<base::rt::Runtime> runtime();

// Counts `env` as a user of the runtime and adds its clean-up hook, and
// arranges for the runtimes' workers to end first when the process exits
// (base::rt::stop_runtimes_at_exit); napi_generic_failure when the runtime
// had to be rebuilt and could not be.
napi_status attach_environment(napi_env env);

// A runtime of the module's beside the slot's, with other settings (fewer
// workers, say), for work that must keep to them. It is built when first
// asked for, shut down with the slot's when the last environment is torn
// down, and built afresh when asked for after that. Meant to be a static
// object of the module: it is never destroyed, since clean-up hooks may run
// at exit.
class CompanionRuntime {
 public:
  explicit CompanionRuntime(std::function<std::shared_ptr<base::rt::Runtime>()> build);
  CompanionRuntime(const CompanionRuntime&) = delete;
  CompanionRuntime& operator=(const CompanionRuntime&) = delete;

  // The running companion, built now when there is none; null when no
  // environment is attached or the build failed.
  std::shared_ptr<base::rt::Runtime> get();

 private:
  std::function<std::shared_ptr<base::rt::Runtime>()> build_;
  std::size_t index_;  // of its runtime among the slot's companions
};

// Runs `f` with the slot's runtime current on this thread (for synchronous
// members that may spawn work).
template <typename F>
decltype(auto) with_runtime(F&& f) {
  auto rt = runtime();
  if (!rt) return std::forward<F>(f)();
  base::rt::Runtime::EnterGuard guard(*rt);
  return std::forward<F>(f)();
}

}  // namespace napi_bridge
