#include "napi_bridge/fields.hpp"

namespace napi_bridge {
namespace {

std::string_view value_type_name(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  return type_name(type);
}

}  // namespace

std::expected<std::optional<napi_value>, NativeError> read_field(napi_env env, napi_value object,
                                                                 std::string_view field) {
  std::string name(field);
  napi_value value = nullptr;
  napi_status status = napi_get_named_property(env, object, name.c_str(), &value);
  if (status != napi_ok)
    return std::unexpected(NativeError::from_status(status, "Failed to get property with field `" + name + "`"));
  napi_valuetype type = napi_undefined;
  status = napi_typeof(env, value, &type);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, "Failed to read value type"));
  if (type == napi_undefined) return std::optional<napi_value>();
  return std::optional<napi_value>(value);
}

NativeError missing_field(std::string_view field) {
  return NativeError::from_status(napi_invalid_arg, "Missing field `" + std::string(field) + "`");
}

NativeError on_field(NativeError error, std::string_view type, std::string_view field) {
  error.reason += " on ";
  error.reason += type;
  error.reason += ".";
  error.reason += field;
  return error;
}

std::expected<std::string, NativeError> read_required_string_field(napi_env env, napi_value object,
                                                                  std::string_view type, std::string_view field) {
  auto value = read_field(env, object, field);
  if (!value) return std::unexpected(on_field(value.error(), type, field));
  if (!value->has_value()) return std::unexpected(missing_field(field));
  auto text = to_string_value(env, **value);
  if (!text) return std::unexpected(on_field(text.error(), type, field));
  return text;
}

std::expected<std::string, NativeError> to_string_value(napi_env env, napi_value value) {
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok)
    return std::unexpected(NativeError::from_status(
        status, "Failed to convert napi value " + std::string(value_type_name(env, value)) + " into a string"));
  std::string out(length, '\0');
  status = napi_get_value_string_utf8(env, value, out.data(), length + 1, &length);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, "Failed to read napi string"));
  out.resize(length);
  return out;
}

std::expected<std::uint32_t, NativeError> to_u32(napi_env env, napi_value value) {
  std::uint32_t out = 0;
  napi_status status = napi_get_value_uint32(env, value, &out);
  if (status != napi_ok)
    return std::unexpected(NativeError::from_status(
        status, "Failed to convert napi value " + std::string(value_type_name(env, value)) + " into an unsigned 32-bit integer"));
  return out;
}

std::expected<std::uint8_t, NativeError> to_u8(napi_env env, napi_value value) {
  auto v = to_u32(env, value);
  if (!v) return std::unexpected(v.error());
  if (*v >= 256) return std::unexpected(NativeError::generic("Failed to convert u32 to u8"));
  return static_cast<std::uint8_t>(*v);
}

std::expected<napi_value, NativeError> to_object(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) == napi_ok && (type == napi_object || type == napi_function)) return value;
  return std::unexpected(NativeError::from_status(
      napi_object_expected, "Failed to convert napi value " + std::string(value_type_name(env, value)) + " into an object"));
}

std::expected<std::optional<Callback>, NativeError> read_optional_function_field(napi_env env, napi_value object,
                                                                                 std::string_view field) {
  auto value = read_field(env, object, field);
  if (!value) return std::unexpected(value.error());
  if (!value->has_value()) return std::optional<Callback>();
  auto cb = Callback::from_js(env, **value);
  if (!cb) return std::unexpected(cb.error());
  return std::optional<Callback>(std::move(*cb));
}

std::expected<std::optional<std::uint8_t>, NativeError> read_optional_u8_field(napi_env env, napi_value object,
                                                                               std::string_view field) {
  auto value = read_field(env, object, field);
  if (!value) return std::unexpected(value.error());
  if (!value->has_value()) return std::optional<std::uint8_t>();
  auto code = to_u8(env, **value);
  if (!code) return std::unexpected(code.error());
  return std::optional<std::uint8_t>(*code);
}

}  // namespace napi_bridge
