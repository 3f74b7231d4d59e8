#include "napi_bridge/codebase_records.hpp"

#include "napi_bridge/fields.hpp"

namespace napi_bridge {
namespace {

constexpr std::string_view kType = "NapiCodebaseSpec";

std::expected<void, NativeError> set_string(napi_env env, napi_value object, const char* name, const std::string& v) {
  napi_value value = nullptr;
  napi_status status = napi_create_string_utf8(env, v.data(), v.size(), &value);
  if (status == napi_ok) status = napi_set_named_property(env, object, name, value);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, std::string("Failed to set `") + name + "`"));
  return {};
}

std::expected<void, NativeError> set_u32(napi_env env, napi_value object, const char* name, std::uint32_t v) {
  napi_value value = nullptr;
  napi_status status = napi_create_uint32(env, v, &value);
  if (status == napi_ok) status = napi_set_named_property(env, object, name, value);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, std::string("Failed to set `") + name + "`"));
  return {};
}

}  // namespace

std::expected<NapiCodebaseSpec, NativeError> NapiCodebaseSpec::from_js(napi_env env, napi_value value) {
  NapiCodebaseSpec spec;
  auto uuid = read_required_string_field(env, value, kType, "codebaseUuid");
  if (!uuid) return std::unexpected(uuid.error());
  spec.codebase_uuid = std::move(*uuid);
  auto path = read_required_string_field(env, value, kType, "path");
  if (!path) return std::unexpected(path.error());
  spec.path = std::move(*path);
  auto kind = read_field(env, value, "kind");
  if (!kind) return std::unexpected(on_field(kind.error(), kType, "kind"));
  if (!kind->has_value()) return std::unexpected(missing_field("kind"));
  auto kind_code = to_u8(env, **kind);
  if (!kind_code) return std::unexpected(on_field(kind_code.error(), kType, "kind"));
  spec.kind = *kind_code;
  auto environment = read_optional_u8_field(env, value, "environment");
  if (!environment) return std::unexpected(on_field(environment.error(), kType, "environment"));
  spec.environment = *environment;
  return spec;
}

std::expected<napi_value, NativeError> NapiCodebaseSpec::to_js(napi_env env) && {
  napi_value object = nullptr;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, "Failed to create napi object"));
  if (auto r = set_string(env, object, "codebaseUuid", codebase_uuid); !r) return std::unexpected(r.error());
  if (auto r = set_string(env, object, "path", path); !r) return std::unexpected(r.error());
  if (auto r = set_u32(env, object, "kind", kind); !r) return std::unexpected(r.error());
  if (environment) {
    if (auto r = set_u32(env, object, "environment", *environment); !r) return std::unexpected(r.error());
  }
  return object;
}

std::expected<napi_value, NativeError> commit_tree_to_js(napi_env env, CommitTree pair) {
  napi_value object = nullptr;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, "Failed to create napi object"));
  if (auto r = set_string(env, object, "commitId", pair.commit_id); !r) return std::unexpected(r.error());
  if (auto r = set_string(env, object, "treeId", pair.tree_id); !r) return std::unexpected(r.error());
  return object;
}

}  // namespace napi_bridge
