#include "js_records.hpp"

#include <cmath>

#include "js_error.hpp"
#include "napi_bridge/native_error.hpp"

namespace chunker {

namespace {

napi_valuetype type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  check(napi_typeof(env, value, &type), "Failed to get the type of a napi value");
  return type;
}

// A few words naming a value that was not the string expected.
std::string describe(napi_env env, napi_value value, napi_valuetype type) {
  std::string label(napi_bridge::type_name(type));
  switch (type) {
    case napi_boolean: {
      bool b = false;
      napi_get_value_bool(env, value, &b);
      return label + (b ? " true " : " false ");
    }
    case napi_number: {
      double d = 0;
      napi_get_value_double(env, value, &d);
      napi_value text = nullptr;
      // The engine's own string form of the number (5, 1.5, NaN, 1e+21).
      if (napi_coerce_to_string(env, value, &text) == napi_ok) {
        char buffer[64];
        size_t len = 0;
        if (napi_get_value_string_utf8(env, text, buffer, sizeof buffer, &len) == napi_ok) {
          return label + " " + std::string(buffer, len) + " ";
        }
      }
      return label + " " + std::to_string(d) + " ";
    }
    case napi_object: {
      bool array = false;
      napi_is_array(env, value, &array);
      return array ? "Object (an array)" : "Object";
    }
    case napi_function: return "Function";
    case napi_bigint: return "BigInt";
    default: return label;
  }
}

JsFailure on_field(const JsFailure& failure, const char* record, const char* field) {
  return JsFailure(failure.status, failure.reason + " on " + record + "." + field);
}

// Reads `field` of a record value: nullopt when missing or undefined.
std::optional<napi_value> read_field(napi_env env, napi_value record, const char* record_name, const char* field) {
  napi_value value = nullptr;
  napi_status status = napi_get_named_property(env, record, field, &value);
  if (status == napi_pending_exception) throw JsFailure(status, "");
  if (status != napi_ok) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) throw JsFailure(napi_pending_exception, "");
    throw JsFailure(status, std::string("Failed to get property with field `") + field + "` on " + record_name +
                                "." + field);
  }
  if (type_of(env, value) == napi_undefined) return std::nullopt;
  return value;
}

napi_value required(napi_env env, napi_value record, const char* record_name, const char* field) {
  auto value = read_field(env, record, record_name, field);
  if (!value) throw JsFailure(napi_invalid_arg, std::string("Missing field `") + field + "`");
  return *value;
}

uint32_t u32_field(napi_env env, napi_value record, const char* record_name, const char* field) {
  napi_value value = required(env, record, record_name, field);
  try {
    return to_u32(env, value);
  } catch (const JsFailure& failure) {
    if (failure.status == napi_pending_exception) throw;
    throw on_field(failure, record_name, field);
  }
}

std::string string_field(napi_env env, napi_value record, const char* record_name, const char* field) {
  napi_value value = required(env, record, record_name, field);
  try {
    return to_string(env, value);
  } catch (const JsFailure& failure) {
    if (failure.status == napi_pending_exception) throw;
    throw on_field(failure, record_name, field);
  }
}

template <class F>
auto to_list(napi_env env, napi_value value, F&& convert) {
  bool is_array = false;
  check(napi_is_array(env, value, &is_array), "Failed to check given napi value is array");
  if (!is_array) throw JsFailure(napi_invalid_arg, "Given napi value is not an array");
  uint32_t length = 0;
  check(napi_get_array_length(env, value, &length), "Failed to get Array length");
  std::vector<decltype(convert(env, value))> out;
  out.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    napi_status status = napi_get_element(env, value, i, &element);
    if (status != napi_ok) {
      throw JsFailure(status, "Failed to get element with index `" + std::to_string(i) + "`");
    }
    out.push_back(convert(env, element));
  }
  return out;
}

void define(napi_env env, napi_value object, std::vector<napi_property_descriptor>& props) {
  for (auto& p : props) p.attributes = napi_default_jsproperty;
  check(napi_define_properties(env, object, props.size(), props.data()), "Failed to define properties");
}

napi_property_descriptor prop(const char* name, napi_value value) {
  napi_property_descriptor d{};
  d.utf8name = name;
  d.value = value;
  d.attributes = napi_default_jsproperty;
  return d;
}

napi_value new_object(napi_env env) {
  napi_value object = nullptr;
  check(napi_create_object(env, &object), "Failed to create object");
  return object;
}

void set_field(napi_env env, napi_value object, const char* name, napi_value value) {
  std::vector<napi_property_descriptor> one{prop(name, value)};
  napi_status status = napi_define_properties(env, object, 1, one.data());
  if (status != napi_ok) throw JsFailure(status, std::string("Failed to set property with field `") + name + "`");
}

napi_value from_u32(napi_env env, size_t value) {
  napi_value out = nullptr;
  check(napi_create_uint32(env, static_cast<uint32_t>(value), &out), "Failed to create a JavaScript number");
  return out;
}

napi_value from_position(napi_env env, const tree_chunk::TextPosition& position) {
  std::vector<napi_property_descriptor> props{prop("byte", from_u32(env, position.byte)),
                                              prop("line", from_u32(env, position.line)),
                                              prop("column", from_u32(env, position.column))};
  napi_value object = new_object(env);
  define(env, object, props);
  return object;
}

napi_value from_file_range(napi_env env, const tree_chunk::TextPosition& start, const tree_chunk::TextPosition& end) {
  std::vector<napi_property_descriptor> props{prop("start", from_position(env, start)),
                                              prop("end", from_position(env, end))};
  napi_value object = new_object(env);
  define(env, object, props);
  return object;
}

napi_value with_type(napi_env env, const char* type, std::vector<napi_property_descriptor> rest) {
  std::vector<napi_property_descriptor> props{prop("elementType", from_string(env, type))};
  props.insert(props.end(), rest.begin(), rest.end());
  napi_value object = new_object(env);
  define(env, object, props);
  return object;
}

}  // namespace

uint32_t to_u32(napi_env env, napi_value value) {
  napi_valuetype type = type_of(env, value);
  if (type != napi_number) {
    throw JsFailure(napi_number_expected, "Expected a number, received " + std::string(napi_bridge::type_name(type)));
  }
  uint32_t out = 0;
  check(napi_get_value_uint32(env, value, &out), "Failed to read a number");
  return out;
}

std::string to_string(napi_env env, napi_value value) {
  napi_valuetype type = type_of(env, value);
  if (type != napi_string) {
    throw JsFailure(napi_string_expected, "Expected a string, received " + describe(env, value, type));
  }
  size_t length = 0;
  check(napi_get_value_string_utf8(env, value, nullptr, 0, &length), "Failed to read a string");
  std::string out(length, '\0');
  check(napi_get_value_string_utf8(env, value, out.data(), length + 1, &length), "Failed to read a string");
  return out;
}

bool is_nullish(napi_env env, napi_value value) {
  napi_valuetype type = type_of(env, value);
  return type == napi_undefined || type == napi_null;
}

std::optional<uint32_t> to_optional_u32(napi_env env, napi_value value) {
  if (is_nullish(env, value)) return std::nullopt;
  return to_u32(env, value);
}

std::optional<uint8_t> to_optional_u8(napi_env env, napi_value value) {
  auto wide = to_optional_u32(env, value);
  if (!wide) return std::nullopt;
  if (*wide > 255) throw generic_failure("Failed to convert u32 to u8");
  return static_cast<uint8_t>(*wide);
}

PoolConfig to_pool_config(napi_env env, napi_value value) {
  return PoolConfig{u32_field(env, value, "NapiPoolConfig", "maxSize")};
}

std::vector<CharRange> to_char_ranges(napi_env env, napi_value value) {
  return to_list(env, value, [](napi_env e, napi_value v) {
    CharRange range;
    range.start = u32_field(e, v, "NapiCharRange", "start");
    range.end = u32_field(e, v, "NapiCharRange", "end");
    return range;
  });
}

std::vector<FileChange> to_file_changes(napi_env env, napi_value value) {
  return to_list(env, value, [](napi_env e, napi_value v) {
    FileChange change;
    change.text = string_field(e, v, "NapiFileChange", "text");
    change.range_offset = u32_field(e, v, "NapiFileChange", "rangeOffset");
    change.range_length = u32_field(e, v, "NapiFileChange", "rangeLength");
    return change;
  });
}

napi_value from_string(napi_env env, std::string_view text) {
  napi_value out = nullptr;
  check(napi_create_string_utf8(env, text.data(), text.size(), &out), "Failed to create a JavaScript string");
  return out;
}

napi_value from_bool(napi_env env, bool value) {
  napi_value out = nullptr;
  check(napi_get_boolean(env, value, &out), "Failed to create a JavaScript boolean");
  return out;
}

napi_value from_char_range(napi_env env, CharRange range) {
  std::vector<napi_property_descriptor> props{prop("start", from_u32(env, range.start)),
                                              prop("end", from_u32(env, range.end))};
  napi_value object = new_object(env);
  define(env, object, props);
  return object;
}

napi_value from_positioned_text(napi_env env, const tree_chunk::PositionedText& text) {
  std::vector<napi_property_descriptor> props{prop("text", from_string(env, text.text.to_string())),
                                              prop("range", from_file_range(env, text.start, text.end))};
  napi_value object = new_object(env);
  define(env, object, props);
  return object;
}

napi_value from_context_element(napi_env env, const tree_chunk::ContextElement& element) {
  std::vector<napi_property_descriptor> props{prop("positionedText", from_positioned_text(env, element.positioned_text))};
  napi_value object = new_object(env);
  define(env, object, props);
  if (element.leading_indicator) set_field(env, object, "leadingIndicator", from_string(env, *element.leading_indicator));
  if (element.trailing_indicator) {
    set_field(env, object, "trailingIndicator", from_string(env, *element.trailing_indicator));
  }
  return object;
}

napi_value from_outline_element(napi_env env, const tree_chunk::OutlineElement& element) {
  if (auto* prefix = std::get_if<tree_chunk::OutlinePrefix>(&element)) {
    return with_type(env, "prefix",
                     {prop("context", from_context_element(env, prefix->context)),
                      prop("fileRange", from_file_range(env, prefix->file_range.start, prefix->file_range.end))});
  }
  const auto& suffix = std::get<tree_chunk::OutlineSuffix>(element);
  return with_type(env, "suffix", {prop("context", from_context_element(env, suffix.context))});
}

napi_value from_contextualized_element(napi_env env, const tree_chunk::ContextualizedElement& element) {
  if (auto* inner = std::get_if<tree_chunk::ContextInner>(&element)) {
    return with_type(env, "inner", {prop("text", from_positioned_text(env, inner->text))});
  }
  if (auto* prefix = std::get_if<tree_chunk::ContextPrefix>(&element)) {
    return with_type(env, "prefix", {prop("context", from_context_element(env, prefix->context))});
  }
  if (auto* suffix = std::get_if<tree_chunk::ContextSuffix>(&element)) {
    return with_type(env, "suffix", {prop("context", from_context_element(env, suffix->context))});
  }
  return with_type(env, "ellipsis", {});
}

napi_value new_array(napi_env env, size_t length) {
  napi_value array = nullptr;
  check(napi_create_array_with_length(env, length, &array), "Failed to create napi Array");
  return array;
}

void set_element(napi_env env, napi_value array, uint32_t index, napi_value value) {
  napi_status status = napi_set_element(env, array, index, value);
  if (status != napi_ok) throw JsFailure(status, "Failed to set element with index `" + std::to_string(index) + "`");
}

napi_value from_text_and_flag(napi_env env, const std::string& text, bool flag) {
  napi_value array = new_array(env, 2);
  set_element(env, array, 0, from_string(env, text));
  set_element(env, array, 1, from_bool(env, flag));
  return array;
}

}  // namespace chunker
