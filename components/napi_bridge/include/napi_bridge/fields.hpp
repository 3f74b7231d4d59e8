// Reading option objects field by field.
//
// A field is absent only when it reads as `undefined`; `null` is present and
// goes to the field's converter. A missing required field fails with
// "Missing field `name`" (InvalidArg). Any other failure keeps its status and
// gets " on Type.field" appended to its text.
//
// Thread safety: JavaScript thread only.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "napi_bridge/native_error.hpp"
#include "napi_bridge/tsfn.hpp"

namespace napi_bridge {

// The property's value, or nullopt when it reads as undefined.
std::expected<std::optional<napi_value>, NativeError> read_field(napi_env env, napi_value object,
                                                                 std::string_view field);

NativeError missing_field(std::string_view field);
NativeError on_field(NativeError error, std::string_view type, std::string_view field);

// Value conversions with the binding layer's messages.
std::expected<std::string, NativeError> to_string_value(napi_env env, napi_value value);
std::expected<std::uint32_t, NativeError> to_u32(napi_env env, napi_value value);
std::expected<std::uint8_t, NativeError> to_u8(napi_env env, napi_value value);
// An object (or function): "Failed to convert napi value Null into an object".
std::expected<napi_value, NativeError> to_object(napi_env env, napi_value value);

// A required string member of an object of type `type`.
std::expected<std::string, NativeError> read_required_string_field(napi_env env, napi_value object,
                                                                  std::string_view type, std::string_view field);

// Optional function member: absent when undefined, else a callback handle.
std::expected<std::optional<Callback>, NativeError> read_optional_function_field(napi_env env, napi_value object,
                                                                                 std::string_view field);
// Optional 8-bit code member (a number below 256).
std::expected<std::optional<std::uint8_t>, NativeError> read_optional_u8_field(napi_env env, napi_value object,
                                                                               std::string_view field);

}  // namespace napi_bridge
