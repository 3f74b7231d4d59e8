#include "napi_bridge/string_map.hpp"

#include "napi_bridge/fields.hpp"

namespace napi_bridge {

std::expected<StringMap, NativeError> to_string_map(napi_env env, napi_value object) {
  napi_value names = nullptr;
  napi_status status = napi_get_property_names(env, object, &names);
  if (status != napi_ok) {
    // The host leaves its own exception pending for undefined and null.
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value ignored = nullptr;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return std::unexpected(NativeError::from_status(status, "Failed to get property names of given object"));
  }
  std::uint32_t count = 0;
  status = napi_get_array_length(env, names, &count);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, "Failed to get array length"));
  StringMap out;
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value key = nullptr;
    napi_value value = nullptr;
    status = napi_get_element(env, names, i, &key);
    if (status == napi_ok) status = napi_get_property(env, object, key, &value);
    if (status != napi_ok)
      return std::unexpected(NativeError::from_status(status, "Failed to get property of given object"));
    napi_valuetype type = napi_undefined;
    napi_typeof(env, value, &type);
    if (type == napi_undefined) continue;
    auto name = to_string_value(env, key);
    if (!name) return std::unexpected(name.error());
    auto text = to_string_value(env, value);
    if (!text) return std::unexpected(text.error());
    out.insert_or_assign(std::move(*name), std::move(*text));
  }
  return out;
}

}  // namespace napi_bridge
