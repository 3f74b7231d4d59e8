// Conversions between JavaScript values and the Merkle client's native
// records: `build`'s WalkDirConfig, and the path lists, tree nodes and
// digests of its results. Conversion failures carry the host status and the
// reason text, with the suffix naming the option field
// (" on WalkDirConfig.logFilePath").
//
// Everything here runs on the JavaScript thread.
#pragma once

#include <napi.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "merkle_tree/local_construction.hpp"
#include "napi_bridge/native_error.hpp"

namespace workspace_native::merkle {

std::expected<merkle_tree::WalkDirConfig, napi_bridge::NativeError> walk_dir_config_from_js(napi_env env,
                                                                                            napi_value value);

// Paths that are not valid UTF-8 are left out; the others keep their order.
Napi::Value path_list_to_js(Napi::Env env, const std::vector<std::string>& paths);
// `hash` is "" when the node has none; `children` is set on directories only.
Napi::Value tree_node_to_js(Napi::Env env, const std::optional<merkle_tree::ExportedNode>& node);

}  // namespace workspace_native::merkle
