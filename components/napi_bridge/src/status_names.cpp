// The name tables live apart from the conversions so that code linking only
// the names (engine-side tests) needs no Node-API symbols.
#include <array>

#include "napi_bridge/native_error.hpp"

namespace napi_bridge {

std::string_view status_name(napi_status status) {
  static constexpr std::array<std::string_view, 23> names = {
      "Ok",          "InvalidArg",           "ObjectExpected",        "StringExpected",
      "NameExpected", "FunctionExpected",    "NumberExpected",        "BooleanExpected",
      "ArrayExpected", "GenericFailure",     "PendingException",      "Cancelled",
      "EscapeCalledTwice", "HandleScopeMismatch", "CallbackScopeMismatch", "QueueFull",
      "Closing",     "BigintExpected",       "DateExpected",          "ArrayBufferExpected",
      "DetachableArraybufferExpected", "WouldDeadlock", "NoExternalBuffersAllowed"};
  auto index = static_cast<std::size_t>(status);
  return index < names.size() ? names[index] : std::string_view("Unknown");
}

std::string_view type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
  }
  return "Unknown";
}

}  // namespace napi_bridge
