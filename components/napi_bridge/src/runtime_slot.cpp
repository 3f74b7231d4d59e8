#include "napi_bridge/runtime_slot.hpp"

#include <mutex>
#include <vector>

namespace napi_bridge {
namespace {

struct Slot {
  std::mutex m;
  std::shared_ptr<base::rt::Runtime> runtime;
  std::function<std::shared_ptr<base::rt::Runtime>()> rebuild;
  bool set = false;
  std::size_t environments = 0;
  std::vector<std::shared_ptr<base::rt::Runtime>> companions;  // by CompanionRuntime::index_
};

Slot& slot() {
  static auto* s = new Slot();  // never destroyed: clean-up hooks may run at exit
  return *s;
}

void detach_environment(void*) {
  std::vector<std::shared_ptr<base::rt::Runtime>> stopping;
  {
    std::lock_guard lock(slot().m);
    if (slot().environments > 0) --slot().environments;
    if (slot().environments == 0) {
      stopping.push_back(std::move(slot().runtime));
      for (auto& companion : slot().companions) stopping.push_back(std::move(companion));
    }
  }
  for (auto& rt : stopping)
    if (rt) rt->shutdown();
}

}  // namespace

CompanionRuntime::CompanionRuntime(std::function<std::shared_ptr<base::rt::Runtime>()> build)
    : build_(std::move(build)) {
  std::lock_guard lock(slot().m);
  index_ = slot().companions.size();
  slot().companions.emplace_back();
}

std::shared_ptr<base::rt::Runtime> CompanionRuntime::get() {
  std::lock_guard lock(slot().m);
  if (slot().environments == 0) return nullptr;
  std::shared_ptr<base::rt::Runtime>& runtime = slot().companions[index_];
  if (!runtime) {
    // Asked for by a module member: a failed build is reported as null,
    // never unwound into the host.
    try {
      runtime = build_();
    } catch (...) {
      runtime = nullptr;
    }
  }
  return runtime;
}

bool set_runtime(std::shared_ptr<base::rt::Runtime> runtime,
                 std::function<std::shared_ptr<base::rt::Runtime>()> rebuild) {
  {
    std::lock_guard lock(slot().m);
    if (!slot().set) {
      slot().set = true;
      slot().runtime = std::move(runtime);
      slot().rebuild = std::move(rebuild);
      return true;
    }
  }
  if (runtime) runtime->shutdown();
  return false;
}

std::shared_ptr<base::rt::Runtime> runtime() {
  std::lock_guard lock(slot().m);
  return slot().runtime;
}

napi_status attach_environment(napi_env env) {
  // The runtime's workers end before exit destroys what they use; armed on
  // each environment's thread, so that the main thread's exit stops them
  // first of all.
  base::rt::stop_runtimes_at_exit();
  napi_status status = napi_add_env_cleanup_hook(env, &detach_environment, nullptr);
  if (status != napi_ok) return status;
  std::lock_guard lock(slot().m);
  ++slot().environments;  // the clean-up hook above counts it down again
  if (!slot().runtime && slot().rebuild) {
    // This runs inside module registration: a failed rebuild is reported as a
    // status, never unwound into the host.
    try {
      slot().runtime = slot().rebuild();
    } catch (...) {
      return napi_generic_failure;
    }
    if (!slot().runtime) return napi_generic_failure;
  }
  return napi_ok;
}

}  // namespace napi_bridge
