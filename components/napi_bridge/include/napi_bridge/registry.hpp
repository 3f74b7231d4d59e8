// What a Node-API module puts on its exports: enums, constants and classes,
// described in one explicit table that the module builds in a function (never
// through the order of static initialisers).
//
// `define_exports` creates, for one environment, every export in table order
// and then every class. A failure of one item does not stop the others; the
// first error stays pending as the JavaScript exception of the registration.
//
// Thread safety: tables are immutable; `define_exports` runs on the JavaScript
// thread of the environment being set up, once per environment.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "napi_bridge/native_error.hpp"

namespace napi_bridge {

using ValueCreator = std::function<std::expected<napi_value, NativeError>(napi_env)>;

struct ExportRecord {
  std::string name;
  ValueCreator create;
};

struct PropertyRecord {
  std::string name;
  napi_callback method = nullptr;
  napi_property_attributes attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable |
                                                                              napi_configurable);
  bool is_constructor = false;
};

struct ClassRecord {
  std::string name;
  std::vector<PropertyRecord> properties;  // one of them the constructor
};

struct ModuleTable {
  std::vector<ExportRecord> exports;
  std::vector<ClassRecord> classes;
};

// An enum whose members are strings or signed 32-bit numbers, set in order.
using EnumValue = std::variant<std::string, std::int32_t>;
ExportRecord enum_export(std::string name, std::vector<std::pair<std::string, EnumValue>> members);
ExportRecord string_constant(std::string name, std::string value);

napi_value define_exports(napi_env env, napi_value exports, const ModuleTable& table);

}  // namespace napi_bridge
