// Module start-up of the grep client alone: registers `GrepClient` on the
// exports. The full module start-up replaces this file.
#include <napi.h>

#include "grep_client.hpp"

namespace {

Napi::Object init(Napi::Env env, Napi::Object exports) {
  workspace_native::grep::install_index_manager_workspaces();
  exports.Set("GrepClient", workspace_native::grep::GrepClient::define_class(env));
  return exports;
}

}  // namespace

NODE_API_MODULE(workspace_native, init)
