// Conversions between JavaScript values and the grep client's native
// records: the constructor's workspaces and options, the search options, and
// the results of the search and status members. Conversion failures are
// values carrying the host status and the reason text, with the suffix
// naming the option field (" on GrepSearchOptions.wholeWord").
//
// Everything here runs on the JavaScript thread.
#pragma once

#include <napi.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "napi_bridge/native_error.hpp"
#include "grep_service/grep_service.hpp"
#include "grep_service/grep_stream_sink.hpp"

namespace workspace_native::grep {

using ConversionError = napi_bridge::NativeError;

template <typename T>
using Converted = std::expected<T, ConversionError>;

struct GrepWorkspaceSpec {
  std::string path;
  std::optional<std::vector<std::string>> excludes;
};

struct GrepClientOptions {
  std::optional<std::string> varnoctl_path;
  std::optional<std::chrono::nanoseconds> max_age_since_created;
  std::optional<std::chrono::nanoseconds> max_age_since_accessed;
  std::optional<std::uint32_t> max_in_memory_documents;
  std::optional<std::uint32_t> max_index_revision_diff;
  std::optional<std::uint32_t> index_workers;
  std::optional<std::uint32_t> search_workers;
};

// Plain argument converters (no field suffix).
Converted<std::string> string_from_js(Napi::Value value);
Converted<std::uint32_t> uint32_from_js(Napi::Value value);
Converted<std::vector<std::string>> string_list_from_js(Napi::Value value);
// `undefined` and `null` are absent.
Converted<std::optional<std::vector<std::string>>> optional_string_list_from_js(Napi::Value value);

Converted<std::vector<GrepWorkspaceSpec>> workspaces_from_js(Napi::Value value);
Converted<GrepClientOptions> client_options_from_js(Napi::Value value);
Converted<varno::GrepSearchOptions> search_options_from_js(Napi::Value value);

Napi::Value query_result_to_js(Napi::Env env, const std::optional<varno::GrepQueryMap>& result);
Napi::Value limit_hit_to_js(Napi::Env env, std::optional<bool> limit_hit);
Napi::Value workspace_statuses_to_js(Napi::Env env, const std::vector<varno::WorkspaceIndexStatus>& statuses);
Napi::Value tracked_state_to_js(Napi::Env env, const varno::TrackedStateMap& states);
Napi::Value stream_record_to_js(Napi::Env env, const varno::StreamedMatch& record);

}  // namespace workspace_native::grep
