#include "napi_bridge/byte_results.hpp"

#include <cstring>
#include <memory>

namespace napi_bridge {
namespace {

// A failed creation may or may not have run the finalizer already (the host
// frees what it was handed when it fails late); the finalizer marks the
// vector it frees during a creation so that the caller frees it only if not.
thread_local const void* creating = nullptr;
thread_local bool freed_while_creating = false;

template <typename T>
void free_vector(napi_env, void*, void* hint) {
  if (hint == creating) freed_while_creating = true;
  delete static_cast<std::vector<T>*>(hint);
}

// Lends `values`' memory to `create_external(data, byte_length, finalize,
// hint, &result)`; copies through `create_copy(byte_length, &data, &result)`
// when external memory is refused.
template <typename T, typename External, typename Copy>
std::expected<napi_value, NativeError> lend_or_copy(std::vector<T> values, External create_external, Copy create_copy,
                                                    const char* what) {
  const std::size_t byte_length = values.size() * sizeof(T);
  napi_value result = nullptr;
  if (byte_length == 0) {
    void* unused = nullptr;
    napi_status status = create_copy(0, &unused, &result);
    if (status != napi_ok) return std::unexpected(NativeError::from_status(status, std::string("Failed to create ") + what));
    return result;
  }
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  creating = owned.get();
  freed_while_creating = false;
  napi_status status = create_external(owned->data(), byte_length, &free_vector<T>, owned.get(), &result);
  creating = nullptr;
  if (status == napi_ok || freed_while_creating) {
    owned.release();  // the host's finalizer frees it (or already did)
    if (status == napi_ok) return result;
    return std::unexpected(NativeError::from_status(status, std::string("Failed to create external ") + what));
  }
  if (status != napi_no_external_buffers_allowed) {
    return std::unexpected(NativeError::from_status(status, std::string("Failed to create external ") + what));
  }
  void* data = nullptr;
  status = create_copy(byte_length, &data, &result);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, std::string("Failed to create ") + what));
  std::memcpy(data, owned->data(), byte_length);
  return result;
}

}  // namespace

std::expected<napi_value, NativeError> bytes_to_buffer(napi_env env, std::vector<std::uint8_t> bytes) {
  return lend_or_copy(
      std::move(bytes),
      [env](void* data, std::size_t length, napi_finalize finalize, void* hint, napi_value* result) {
        return napi_create_external_buffer(env, length, data, finalize, hint, result);
      },
      [env](std::size_t length, void** data, napi_value* result) {
        return napi_create_buffer(env, length, data, result);
      },
      "buffer");
}

std::expected<napi_value, NativeError> floats_to_float32_array(napi_env env, std::vector<float> floats) {
  const std::size_t count = floats.size();
  auto buffer = lend_or_copy(
      std::move(floats),
      [env](void* data, std::size_t length, napi_finalize finalize, void* hint, napi_value* result) {
        return napi_create_external_arraybuffer(env, data, length, finalize, hint, result);
      },
      [env](std::size_t length, void** data, napi_value* result) {
        return napi_create_arraybuffer(env, length, data, result);
      },
      "arraybuffer");
  if (!buffer) return buffer;
  napi_value array = nullptr;
  napi_status status = napi_create_typedarray(env, napi_float32_array, count, *buffer, 0, &array);
  if (status != napi_ok) return std::unexpected(NativeError::from_status(status, "Failed to create Float32Array"));
  return array;
}

}  // namespace napi_bridge
