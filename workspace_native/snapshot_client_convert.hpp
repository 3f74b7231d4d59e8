// Conversions between JavaScript values and the snapshot client's native
// records: the constructor's options, `recordChanges`' file changes,
// `generatePackfile`'s options, codebase entries, and the results of the
// packfile, registration and codebase-set methods. Option failures carry the
// host status and the reason text with the suffix naming the field
// (" on CodebaseSnapshotClientOptions.snapshotsBaseDir").
//
// Everything here runs on the JavaScript thread.
#pragma once

#include <napi.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codebase_snapshot_client/codebase_operations.hpp"
#include "codebase_snapshot_client/codebase_resolution.hpp"
#include "napi_bridge/native_error.hpp"
#include "snapshot_client_service.hpp"
#include "snapshot_trace/snapshot_trace.hpp"

namespace workspace_native::snapshot {

struct ClientOptions {
  std::string snapshots_base_dir;
  std::optional<snapshot_trace::OtlpConfig> otlp_config;
  bool enable_file_watcher = false;
};

std::expected<ClientOptions, napi_bridge::NativeError> client_options_from_js(napi_env env, napi_value value);
// The paths of a `SnapshotFileChange` array, in order (`kind` is checked,
// then dropped).
std::expected<std::vector<std::string>, napi_bridge::NativeError> changed_paths_from_js(napi_env env, napi_value value);
// `undefined` and `null` are no options; `maxCommits` is checked only.
std::expected<void, napi_bridge::NativeError> check_packfile_options(napi_env env, napi_value value);
std::expected<std::vector<client::CodebaseSpec>, napi_bridge::NativeError> codebase_specs_from_js(napi_env env,
                                                                                                napi_value value);

Napi::Value commit_ids_to_js(Napi::Env env, const CommitIds& ids);
Napi::Value commit_ids_list_to_js(Napi::Env env, const std::vector<CommitIds>& list);
// `null` for no pack.
Napi::Value pack_info_to_js(Napi::Env env, const std::optional<client::GeneratedPackfile>& pack);
Napi::Value generate_packfile_result_to_js(Napi::Env env, const GeneratePackfileOutcome& outcome);
// "advanced", "already_at_or_past", "not_on_chain".
Napi::Value advance_result_snake_to_js(Napi::Env env, client::AdvanceResult result);
// "Advanced", "AlreadyAtOrPast", "NotOnChain".
Napi::Value advance_result_to_js(Napi::Env env, client::AdvanceResult result);
Napi::Value apply_codebase_specs_result_to_js(Napi::Env env, const ApplyCodebaseSpecsOutcome& outcome);

}  // namespace workspace_native::snapshot
