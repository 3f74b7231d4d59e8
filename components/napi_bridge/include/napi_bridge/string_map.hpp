// A JavaScript object read as a map from string to string (a client's named
// roots, a set of request headers).
//
// The enumerable string keys are read, inherited ones included; a value of
// `undefined` leaves its key out, any other value must be a string. The map's
// iteration order is unspecified.
//
// Thread safety: JavaScript thread only.
#pragma once

#include <node_api.h>

#include <expected>
#include <string>
#include <unordered_map>

#include "napi_bridge/native_error.hpp"

namespace napi_bridge {

using StringMap = std::unordered_map<std::string, std::string>;

// "Failed to get property names of given object" for a value without
// properties (undefined, null), or a value's string conversion error.
std::expected<StringMap, NativeError> to_string_map(napi_env env, napi_value object);

}  // namespace napi_bridge
