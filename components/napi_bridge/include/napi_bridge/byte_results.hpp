// Byte contents and float vectors handed to JavaScript as `Buffer` and
// `Float32Array` results.
//
// A non-empty result is lent to JavaScript without a copy: the host gets the
// vector's own memory as external memory and frees it through a finalizer when
// the value is collected. A host that refuses external memory gets a copy and
// the vector is freed at once. An empty result is a zero-length value.
//
// Thread safety: JavaScript thread only.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <vector>

#include "napi_bridge/native_error.hpp"

namespace napi_bridge {

std::expected<napi_value, NativeError> bytes_to_buffer(napi_env env, std::vector<std::uint8_t> bytes);

std::expected<napi_value, NativeError> floats_to_float32_array(napi_env env, std::vector<float> floats);

}  // namespace napi_bridge
