#include "napi_bridge/registry.hpp"

namespace napi_bridge {
namespace {

napi_value class_without_constructor(napi_env env, napi_callback_info) {
  throw_error(env, NativeError::generic("Class contains no `constructor`, can not new it!"));
  return nullptr;
}

}  // namespace

ExportRecord enum_export(std::string name, std::vector<std::pair<std::string, EnumValue>> members) {
  ValueCreator create = [name, members = std::move(members)](napi_env env) -> std::expected<napi_value, NativeError> {
    napi_value object = nullptr;
    napi_status status = napi_create_object(env, &object);
    if (status != napi_ok) return std::unexpected(NativeError::from_status(status, "Failed to create napi object"));
    for (const auto& [key, value] : members) {
      napi_value v = nullptr;
      if (const auto* text = std::get_if<std::string>(&value)) {
        status = napi_create_string_utf8(env, text->data(), text->size(), &v);
        if (status != napi_ok)
          return std::unexpected(NativeError::from_status(status, "Failed to create napi string value"));
      } else {
        status = napi_create_int32(env, std::get<std::int32_t>(value), &v);
        if (status != napi_ok)
          return std::unexpected(NativeError::from_status(status, "Failed to create napi i32 value"));
      }
      status = napi_set_named_property(env, object, key.c_str(), v);
      if (status != napi_ok)
        return std::unexpected(NativeError::from_status(status, "Failed to defined enum `" + name + "`"));
    }
    return object;
  };
  return ExportRecord{std::move(name), std::move(create)};
}

ExportRecord string_constant(std::string name, std::string value) {
  ValueCreator create = [value = std::move(value)](napi_env env) -> std::expected<napi_value, NativeError> {
    napi_value v = nullptr;
    napi_status status = napi_create_string_utf8(env, value.data(), value.size(), &v);
    if (status != napi_ok) return std::unexpected(NativeError::from_status(status, "Failed to create napi string value"));
    return v;
  };
  return ExportRecord{std::move(name), std::move(create)};
}

napi_value define_exports(napi_env env, napi_value exports, const ModuleTable& table) {
  bool failed = false;
  auto fail = [&](const NativeError& e) {
    if (!failed) throw_error(env, e);
    failed = true;
  };
  for (const ExportRecord& record : table.exports) {
    auto value = record.create(env);
    if (!value) {
      fail(value.error());
      continue;
    }
    napi_status status = napi_set_named_property(env, exports, record.name.c_str(), *value);
    if (status != napi_ok) fail(NativeError::from_status(status, "Failed to register export `" + record.name + "`"));
  }
  for (const ClassRecord& cls : table.classes) {
    napi_callback constructor = &class_without_constructor;
    std::vector<napi_property_descriptor> props;
    for (const PropertyRecord& p : cls.properties) {
      if (p.is_constructor) {
        constructor = p.method;
        continue;
      }
      napi_property_descriptor d{};
      d.utf8name = p.name.c_str();
      d.method = p.method;
      d.attributes = p.attributes;
      props.push_back(d);
    }
    napi_value js_class = nullptr;
    napi_status status = napi_define_class(env, cls.name.c_str(), cls.name.size(), constructor, nullptr,
                                           props.size(), props.data(), &js_class);
    if (status == napi_ok) {
      napi_ref keep = nullptr;  // the class lives as long as its environment
      napi_create_reference(env, js_class, 1, &keep);
      status = napi_set_named_property(env, exports, cls.name.c_str(), js_class);
    }
    if (status != napi_ok)
      fail(NativeError::from_status(status, "Failed to register class `" + cls.name + "` generate by struct `" +
                                                cls.name + "`"));
  }
  return exports;
}

}  // namespace napi_bridge
