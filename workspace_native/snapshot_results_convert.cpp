#include "snapshot_results_convert.hpp"

#include <string_view>

namespace workspace_native::snapshot {
namespace {

using napi_bridge::NativeError;

// Stops at the first failing Node-API call.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(napi_env env) : env_(env) { check(napi_create_object(env, &object_), "Failed to create object"); }

  ObjectBuilder& string(const char* key, std::string_view value) {
    napi_value v = nullptr;
    if (ok() && check(napi_create_string_utf8(env_, value.data(), value.size(), &v), "Failed to create string"))
      set(key, v);
    return *this;
  }
  ObjectBuilder& boolean(const char* key, bool value) {
    napi_value v = nullptr;
    if (ok() && check(napi_get_boolean(env_, value, &v), "Failed to create boolean")) set(key, v);
    return *this;
  }
  ObjectBuilder& value(const char* key, std::expected<napi_value, NativeError> v) {
    if (!ok()) return *this;
    if (!v) error_ = std::move(v.error());
    else set(key, *v);
    return *this;
  }
  std::expected<napi_value, NativeError> finish() {
    if (!ok()) return std::unexpected(std::move(*error_));
    return object_;
  }

 private:
  bool ok() const { return !error_; }
  bool check(napi_status status, const char* what) {
    if (status != napi_ok && !error_) error_ = NativeError::from_status(status, what);
    return status == napi_ok;
  }
  void set(const char* key, napi_value v) { check(napi_set_named_property(env_, object_, key, v), "Failed to set property"); }

  napi_env env_;
  napi_value object_ = nullptr;
  std::optional<NativeError> error_;
};

}  // namespace

std::expected<napi_value, NativeError> history_cycle_result_to_js(napi_env env, history_session::CycleResult result) {
  ObjectBuilder out(env);
  out.string("kind", result.success ? "Success" : "Failed");
  if (result.has_pending) out.boolean("hasPending", *result.has_pending);
  if (result.error) {
    ObjectBuilder error(env);
    error.string("code", result.error->code)
        .string("retryStrategy", codebase_snapshot_rpc::RpcError::retry_name(result.error->retry_strategy));
    out.value("error", error.finish());
  }
  return out.finish();
}

}  // namespace workspace_native::snapshot
