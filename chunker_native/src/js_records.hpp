#pragma once
// Conversions between JavaScript values and the module's records: scalars
// (ToUint32 numbers, UTF-8 strings), the input records NapiCharRange,
// NapiFileChange and NapiPoolConfig, arrays of them, and the output records
// built from the chunking library's positions, texts and elements.
//
// Thread safety: JavaScript thread only. Failures throw JsFailure.
#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parse_service.hpp"
#include "tree_chunk/types.hpp"

namespace chunker {

// Positional arguments.
uint32_t to_u32(napi_env env, napi_value value);
std::string to_string(napi_env env, napi_value value);
bool is_nullish(napi_env env, napi_value value);
// `undefined`/`null` give none; above 255 fails "Failed to convert u32 to u8".
std::optional<uint8_t> to_optional_u8(napi_env env, napi_value value);
std::optional<uint32_t> to_optional_u32(napi_env env, napi_value value);

struct CharRange {
  uint32_t start = 0;
  uint32_t end = 0;
};
struct PoolConfig {
  uint32_t max_size = 0;
};

PoolConfig to_pool_config(napi_env env, napi_value value);
std::vector<CharRange> to_char_ranges(napi_env env, napi_value value);
std::vector<FileChange> to_file_changes(napi_env env, napi_value value);

napi_value from_string(napi_env env, std::string_view text);
napi_value from_bool(napi_env env, bool value);
napi_value from_char_range(napi_env env, CharRange range);
napi_value from_positioned_text(napi_env env, const tree_chunk::PositionedText& text);
napi_value from_context_element(napi_env env, const tree_chunk::ContextElement& element);
napi_value from_outline_element(napi_env env, const tree_chunk::OutlineElement& element);
napi_value from_contextualized_element(napi_env env, const tree_chunk::ContextualizedElement& element);
napi_value from_text_and_flag(napi_env env, const std::string& text, bool flag);

template <class T, class F>
napi_value from_list(napi_env env, const std::vector<T>& list, F&& convert);
napi_value new_array(napi_env env, size_t length);
void set_element(napi_env env, napi_value array, uint32_t index, napi_value value);

template <class T, class F>
napi_value from_list(napi_env env, const std::vector<T>& list, F&& convert) {
  napi_value array = new_array(env, list.size());
  for (size_t i = 0; i < list.size(); ++i) set_element(env, array, static_cast<uint32_t>(i), convert(env, list[i]));
  return array;
}

}  // namespace chunker
