// Everything workspace_native defines on its exports, in definition order.
#pragma once

#include "napi_bridge/registry.hpp"

namespace workspace_native {

// Enums and the constant first (in their fixed order), then the classes.
const napi_bridge::ModuleTable& module_table();

}  // namespace workspace_native
