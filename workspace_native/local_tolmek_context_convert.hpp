// Conversions of the `LocalTolmekContext` class: the `InEditorSource`
// argument and the two includes objects from JavaScript (field by field,
// " on InEditorSource.kind" suffixes), the review results to JavaScript, and
// the text-diff segments of `DiffClient`.
//
// Everything here runs on the JavaScript thread.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "napi_bridge/native_error.hpp"
#include "tolmek_util/context.hpp"

namespace workspace_native::tolmek {

using napi_bridge::NativeError;

template <typename T>
using Converted = std::expected<T, NativeError>;

enum class InEditorSourceKind { WorkingTree, Branch, SingleCommit };

struct InEditorSource {
  InEditorSourceKind kind = InEditorSourceKind::WorkingTree;
  std::optional<std::string> base_sha;
  std::optional<std::string> head_sha;
};

struct ChangedFilesIncludes {
  std::optional<bool> submodules;
  std::optional<bool> untracked;
  std::optional<std::vector<std::string>> filter_paths;
};

struct TolmekContextIncludes {
  std::optional<bool> submodules;
  std::optional<bool> untracked;
  std::optional<bool> tolmek_rules;
  std::optional<tolmek_util::ContentSource> file_content_source;
  std::optional<std::uint32_t> context;
};

// The `inEditorContext` result.
struct ReviewContext {
  std::string diff_text;
  std::vector<tolmek_util::GitFile> changed_files;  // each with content
  std::vector<std::string> tolmek_rules;
  std::vector<std::string> log_lines;
};

enum class DiffType { Insert, Delete, Equal };

// One segment of a text comparison (`DiffClient`).
struct DiffSegment {
  DiffType kind = DiffType::Equal;
  std::string text;
};

Converted<InEditorSource> in_editor_source_from_js(napi_env env, napi_value value);
// `undefined` and `null` are absent.
Converted<std::optional<ChangedFilesIncludes>> changed_files_includes_from_js(napi_env env, napi_value value);
Converted<std::optional<TolmekContextIncludes>> tolmek_context_includes_from_js(napi_env env, napi_value value);
Converted<std::vector<std::string>> string_list_from_js(napi_env env, napi_value value);

// The review's scope, or "invalid in-editor context". A revision that starts
// with "-" is refused too: git would read it as an option.
Converted<tolmek_util::DiffScope> diff_scope_from(InEditorSource source);

Converted<napi_value> string_list_to_js(napi_env env, const std::vector<std::string>& list);
// `from` and `to` are strings ("" for an absent side); each content is set
// only when present, its bytes read as UTF-8 with invalid sequences replaced.
Converted<napi_value> changed_files_to_js(napi_env env, std::vector<tolmek_util::ChangedFile> files);
Converted<napi_value> review_context_to_js(napi_env env, ReviewContext context);
Converted<napi_value> diff_segments_to_js(napi_env env, const std::vector<DiffSegment>& segments);

// Builders of result values, shared by the module's converters; a host
// failure carries the host's last status.
NativeError host_failure(napi_env env, std::string_view what);
Converted<napi_value> text_to_js(napi_env env, std::string_view text);
Converted<napi_value> new_object(napi_env env);
Converted<napi_value> new_array(napi_env env, std::size_t length);
Converted<void> set_property(napi_env env, napi_value object, const char* name, Converted<napi_value> value);
// "Failed to set element with index `i`".
Converted<void> set_element(napi_env env, napi_value array, std::size_t index, Converted<napi_value> value);

#define DORVIL_TRY(expr)                                         \
  do {                                                           \
    auto done = (expr);                                          \
    if (!done) return std::unexpected(std::move(done.error()));  \
  } while (false)

}  // namespace workspace_native::tolmek
