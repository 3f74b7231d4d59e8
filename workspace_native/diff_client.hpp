// The JavaScript class `DiffClient`: a synchronous character diff of two
// strings. `diff` and `diffLines` are one native method under two names;
// neither splits the texts into lines. The result lists the chunks in order,
// each "Insert" or "Delete" with its characters, or "Equal" with "" (the
// unchanged characters are not handed back).
//
// Thread safety: JavaScript thread only; the object holds no state.
#pragma once

#include "napi_bridge/registry.hpp"

namespace workspace_native::diff {

// The class and its three members, for the module's export table.
napi_bridge::ClassRecord diff_client_class();

}  // namespace workspace_native::diff
