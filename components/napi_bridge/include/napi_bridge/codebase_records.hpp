// JavaScript conversions of two snapshot records: the codebase registration
// request and the commit-tree pair of a snapshot commit.
//
// Thread safety: JavaScript thread only.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "napi_bridge/native_error.hpp"

namespace napi_bridge {

// { codebaseUuid, path, kind, environment? }; the codes pass through unchanged.
struct NapiCodebaseSpec {
  std::string codebase_uuid;
  std::string path;
  std::uint8_t kind = 0;
  std::optional<std::uint8_t> environment;

  // Fields in order codebaseUuid, path, kind, environment; "Missing field
  // `kind`" for an absent required field, else the failure with
  // " on NapiCodebaseSpec.<field>" appended.
  static std::expected<NapiCodebaseSpec, NativeError> from_js(napi_env env, napi_value value);

  // A new object; `environment` is only set when present.
  std::expected<napi_value, NativeError> to_js(napi_env env) &&;
};

struct CommitTree {
  std::string commit_id;
  std::string tree_id;
};

// { commitId, treeId }
std::expected<napi_value, NativeError> commit_tree_to_js(napi_env env, CommitTree pair);

}  // namespace napi_bridge
