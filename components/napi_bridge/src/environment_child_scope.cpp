#include "napi_bridge/environment_child_scope.hpp"

#include <mutex>
#include <unordered_map>

namespace napi_bridge {
namespace {

struct Scopes {
  std::mutex m;
  std::unordered_map<napi_env, std::shared_ptr<base::ChildScope>> by_env;
};

Scopes& scopes() {
  static auto* s = new Scopes();  // never destroyed: teardown hooks may run at exit
  return *s;
}

void close_scope(void* data) {
  std::shared_ptr<base::ChildScope> scope;
  {
    std::lock_guard lock(scopes().m);
    auto it = scopes().by_env.find(static_cast<napi_env>(data));
    if (it == scopes().by_env.end()) return;
    scope = std::move(it->second);
    scopes().by_env.erase(it);
  }
  scope->close();
}

}  // namespace

std::shared_ptr<base::ChildScope> environment_child_scope(napi_env env) {
  std::lock_guard lock(scopes().m);
  auto& slot = scopes().by_env[env];
  if (slot) return slot;
  if (napi_add_env_cleanup_hook(env, &close_scope, env) != napi_ok) {
    scopes().by_env.erase(env);
    return nullptr;
  }
  slot = base::ChildScope::make();
  return slot;
}

}  // namespace napi_bridge
