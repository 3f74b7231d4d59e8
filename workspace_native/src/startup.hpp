// Load-time start-up of workspace_native: development file logging, the
// hook that keeps our threads out of OpenSSL once the process exits, and the
// shared runtime.
#pragma once

#include <memory>

#include "base/runtime.hpp"

namespace workspace_native {

// Builds a runtime with the module's settings: one worker per available
// processor, blocking pool capped at four per processor (four when the count
// is unknown), threads named "workspace-native-rt".
std::shared_ptr<base::rt::Runtime> build_runtime();

}  // namespace workspace_native
