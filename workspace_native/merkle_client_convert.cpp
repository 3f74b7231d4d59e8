#include "merkle_client_convert.hpp"

#include "base/utf8.hpp"
#include "napi_bridge/fields.hpp"
#include "napi_bridge/frame.hpp"

namespace workspace_native::merkle {

namespace {

using napi_bridge::NativeError;

constexpr const char* kConfigType = "WalkDirConfig";

// An optional string field: absent when undefined.
std::expected<std::optional<std::string>, NativeError> optional_string(napi_env env, napi_value object,
                                                                       const char* field) {
  auto raw = napi_bridge::read_field(env, object, field);
  if (!raw) return std::unexpected(napi_bridge::on_field(std::move(raw.error()), kConfigType, field));
  if (!*raw) return std::optional<std::string>();
  auto text = napi_bridge::to_string_value(env, **raw);
  if (!text) return std::unexpected(napi_bridge::on_field(std::move(text.error()), kConfigType, field));
  return std::optional<std::string>(std::move(*text));
}

Napi::String text(Napi::Env env, const std::string& value) { return Napi::String::New(env, value.data(), value.size()); }

void set_own(Napi::Object object, const char* key, Napi::Value value) {
  napi_property_descriptor d{key, nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
  NAPI_THROW_IF_FAILED_VOID(object.Env(), napi_define_properties(object.Env(), object, 1, &d));
}

Napi::Object node_to_js(Napi::Env env, const merkle_tree::ExportedNode& node) {
  Napi::Object out = Napi::Object::New(env);
  set_own(out, "unencryptedRelativePath", text(env, node.path));
  set_own(out, "hash", text(env, node.hash.value_or("")));
  if (node.children) {
    Napi::Array children = Napi::Array::New(env, node.children->size());
    for (std::size_t i = 0; i < node.children->size(); ++i)
      children.Set(static_cast<std::uint32_t>(i), node_to_js(env, (*node.children)[i]));
    set_own(out, "children", children);
  }
  return out;
}

}  // namespace

std::expected<merkle_tree::WalkDirConfig, NativeError> walk_dir_config_from_js(napi_env env, napi_value value) {
  merkle_tree::WalkDirConfig config;
  auto max = napi_bridge::read_field(env, value, "maxNumFiles");
  if (!max) return std::unexpected(napi_bridge::on_field(std::move(max.error()), kConfigType, "maxNumFiles"));
  if (!*max) return std::unexpected(napi_bridge::missing_field("maxNumFiles"));
  auto number = napi_bridge::to_i64(env, **max);
  if (!number) return std::unexpected(napi_bridge::on_field(std::move(number.error()), kConfigType, "maxNumFiles"));
  config.max_num_files = *number;
  struct Optional {
    const char* field;
    std::optional<std::string> merkle_tree::WalkDirConfig::*target;
  };
  for (const Optional& o : {Optional{"logFilePath", &merkle_tree::WalkDirConfig::log_file_path},
                            Optional{"blocklistPath", &merkle_tree::WalkDirConfig::blocklist_path},
                            Optional{"unifiedJsonBlocklistPath", &merkle_tree::WalkDirConfig::unified_json_blocklist_path},
                            Optional{"globalDorvilIgnorePatterns",
                                     &merkle_tree::WalkDirConfig::global_dorvil_ignore_patterns}}) {
    auto read = optional_string(env, value, o.field);
    if (!read) return std::unexpected(std::move(read.error()));
    config.*o.target = std::move(*read);
  }
  return config;
}

Napi::Value path_list_to_js(Napi::Env env, const std::vector<std::string>& paths) {
  std::vector<const std::string*> kept;
  kept.reserve(paths.size());
  for (const std::string& p : paths)
    if (base::is_valid_utf8(p)) kept.push_back(&p);
  Napi::Array out = Napi::Array::New(env, kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) out.Set(static_cast<std::uint32_t>(i), text(env, *kept[i]));
  return out;
}

Napi::Value tree_node_to_js(Napi::Env env, const std::optional<merkle_tree::ExportedNode>& node) {
  if (!node) return env.Null();
  return node_to_js(env, *node);
}

}  // namespace workspace_native::merkle
