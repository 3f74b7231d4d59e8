#include "grep_client_convert.hpp"

#include "napi_bridge/fields.hpp"
#include "napi_bridge/frame.hpp"
#include "napi_bridge/native_error.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace workspace_native::grep {

namespace {

std::string_view type_name(Napi::Value value) { return napi_bridge::type_name(value.Type()); }

ConversionError fail(napi_status status, std::string reason) { return ConversionError::from_status(status, std::move(reason)); }

Converted<bool> bool_from_js(Napi::Value value) { return napi_bridge::to_bool(value.Env(), value); }

Converted<double> double_from_js(Napi::Value value) { return napi_bridge::to_f64(value.Env(), value); }

// Hours as a duration; negative, NaN, infinite or too large values fail.
Converted<std::chrono::nanoseconds> hours_from_js(Napi::Value value) {
  auto hours = double_from_js(value);
  if (!hours) return std::unexpected(hours.error());
  const double seconds = *hours * 60.0 * 60.0;
  constexpr double kMaxSeconds = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e9;
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= kMaxSeconds) {
    return std::unexpected(
        fail(napi_invalid_arg, fmt::format("hours must be a finite number that is not negative, got {}", *hours)));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

// A thread count: a whole number from 0 (one per processor) to 1024. Larger
// counts would start threads by the thousand on the calling thread.
constexpr double kMaxWorkers = 1024;

Converted<std::uint32_t> worker_count_from_js(Napi::Value value) {
  auto count = double_from_js(value);
  if (!count) return std::unexpected(count.error());
  if (!(*count >= 0 && *count <= kMaxWorkers) || std::trunc(*count) != *count) {
    return std::unexpected(fail(
        napi_invalid_arg, fmt::format("a worker count must be a whole number from 0 to {}, got {}", kMaxWorkers, *count)));
  }
  return static_cast<std::uint32_t>(*count);
}

// Reads `name` from `object`: absent when it reads as undefined; otherwise
// converted, a failure getting " on <type>.<name>".
template <typename T, typename Convert>
Converted<std::optional<T>> optional_field(Napi::Object object, const char* type, const char* name, Convert convert) {
  auto raw = napi_bridge::read_field(object.Env(), object, name);
  if (!raw) return std::unexpected(napi_bridge::on_field(std::move(raw.error()), type, name));
  if (!*raw) return std::optional<T>{};
  Converted<T> converted = convert(Napi::Value(object.Env(), **raw));
  if (!converted) return std::unexpected(napi_bridge::on_field(std::move(converted.error()), type, name));
  return std::optional<T>(std::move(*converted));
}

// An options argument must be an object; `undefined` or `null` fails on the
// first field, as reading a property of nothing would.
Converted<Napi::Object> options_object(Napi::Value value, const char* type, const char* first_field) {
  if (value.IsObject()) return value.As<Napi::Object>();
  return std::unexpected(fail(napi_object_expected, fmt::format("Failed to convert napi value {} into an object on {}.{}",
                                                                type_name(value), type, first_field)));
}

#define DORVIL_READ_FIELD(target, type, name, T, convert)                            \
  do {                                                                                \
    auto field = optional_field<T>(object, type, name, convert);                      \
    if (!field) return std::unexpected(std::move(field.error()));                     \
    target = std::move(*field);                                                       \
  } while (false)

Napi::String text(Napi::Env env, const std::string& value) { return Napi::String::New(env, value.data(), value.size()); }

// Own data property, so a key such as "__proto__" stays an ordinary entry.
void define_entry(Napi::Object object, const std::string& key, Napi::Value value) {
  object.DefineProperty(Napi::PropertyDescriptor::Value(text(object.Env(), key), value, napi_default_jsproperty));
}

void set_element(Napi::Array array, std::uint32_t index, Napi::Value value) {
  const napi_status status = napi_set_element(array.Env(), array, index, value);
  if (status != napi_ok) {
    throw Napi::Error::New(array.Env(), fmt::format("Failed to set element with index `{}`", index));
  }
}

}  // namespace

Converted<std::string> string_from_js(Napi::Value value) {
  return napi_bridge::to_string_value(value.Env(), value);
}

Converted<std::uint32_t> uint32_from_js(Napi::Value value) { return napi_bridge::to_u32(value.Env(), value); }

Converted<std::vector<std::string>> string_list_from_js(Napi::Value value) {
  if (!value.IsArray()) return std::unexpected(fail(napi_invalid_arg, "Given napi value is not an array"));
  auto array = value.As<Napi::Array>();
  std::vector<std::string> list;
  const std::uint32_t length = array.Length();
  list.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_get_element(value.Env(), array, i, &element) != napi_ok) {
      return std::unexpected(fail(napi_generic_failure, fmt::format("Failed to get element with index `{}`", i)));
    }
    auto converted = string_from_js(Napi::Value(value.Env(), element));
    if (!converted) return std::unexpected(std::move(converted.error()));
    list.push_back(std::move(*converted));
  }
  return list;
}

Converted<std::optional<std::vector<std::string>>> optional_string_list_from_js(Napi::Value value) {
  if (value.IsUndefined() || value.IsNull()) return std::optional<std::vector<std::string>>{};
  auto list = string_list_from_js(value);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::optional<std::vector<std::string>>(std::move(*list));
}

Converted<std::vector<GrepWorkspaceSpec>> workspaces_from_js(Napi::Value value) {
  if (!value.IsArray()) return std::unexpected(fail(napi_invalid_arg, "Given napi value is not an array"));
  auto array = value.As<Napi::Array>();
  std::vector<GrepWorkspaceSpec> specs;
  for (std::uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value element = array.Get(i);
    if (!element.IsObject()) {
      return std::unexpected(
          fail(napi_object_expected, fmt::format("Failed to convert napi value {} into an object", type_name(element))));
    }
    auto object = element.As<Napi::Object>();
    GrepWorkspaceSpec spec;
    std::optional<std::string> path;
    DORVIL_READ_FIELD(path, "GrepWorkspace", "path", std::string, string_from_js);
    if (!path) return std::unexpected(napi_bridge::missing_field("path"));
    spec.path = std::move(*path);
    DORVIL_READ_FIELD(spec.excludes, "GrepWorkspace", "excludes", std::vector<std::string>, string_list_from_js);
    specs.push_back(std::move(spec));
  }
  return specs;
}

Converted<GrepClientOptions> client_options_from_js(Napi::Value value) {
  auto object_or = options_object(value, "GrepClientOptions", "varnoctlPath");
  if (!object_or) return std::unexpected(std::move(object_or.error()));
  Napi::Object object = *object_or;
  GrepClientOptions options;
  constexpr const char* kType = "GrepClientOptions";
  DORVIL_READ_FIELD(options.varnoctl_path, kType, "varnoctlPath", std::string, string_from_js);
  DORVIL_READ_FIELD(options.max_age_since_created, kType, "maxIndexHoursSinceCreated", std::chrono::nanoseconds,
                    hours_from_js);
  DORVIL_READ_FIELD(options.max_age_since_accessed, kType, "maxIndexHoursSinceAccessed", std::chrono::nanoseconds,
                    hours_from_js);
  DORVIL_READ_FIELD(options.max_in_memory_documents, kType, "maxInMemoryDocuments", std::uint32_t, uint32_from_js);
  DORVIL_READ_FIELD(options.max_index_revision_diff, kType, "maxIndexRevisionDiff", std::uint32_t, uint32_from_js);
  DORVIL_READ_FIELD(options.index_workers, kType, "indexWorkers", std::uint32_t, worker_count_from_js);
  DORVIL_READ_FIELD(options.search_workers, kType, "searchWorkers", std::uint32_t, worker_count_from_js);
  return options;
}

Converted<varno::GrepSearchOptions> search_options_from_js(Napi::Value value) {
  auto object_or = options_object(value, "GrepSearchOptions", "literal");
  if (!object_or) return std::unexpected(std::move(object_or.error()));
  Napi::Object object = *object_or;
  varno::GrepSearchOptions o;
  constexpr const char* kType = "GrepSearchOptions";
  DORVIL_READ_FIELD(o.literal, kType, "literal", bool, bool_from_js);
  DORVIL_READ_FIELD(o.case_insensitive, kType, "caseInsensitive", bool, bool_from_js);
  DORVIL_READ_FIELD(o.whole_word, kType, "wholeWord", bool, bool_from_js);
  DORVIL_READ_FIELD(o.multiline, kType, "multiline", bool, bool_from_js);
  DORVIL_READ_FIELD(o.max_lines_per_file, kType, "maxLinesPerFile", std::uint32_t, uint32_from_js);
  DORVIL_READ_FIELD(o.sort, kType, "sort", std::string, string_from_js);
  DORVIL_READ_FIELD(o.context, kType, "context", std::uint32_t, uint32_from_js);
  DORVIL_READ_FIELD(o.context_before, kType, "contextBefore", std::uint32_t, uint32_from_js);
  DORVIL_READ_FIELD(o.context_after, kType, "contextAfter", std::uint32_t, uint32_from_js);
  DORVIL_READ_FIELD(o.includes, kType, "includes", std::vector<std::string>, string_list_from_js);
  DORVIL_READ_FIELD(o.excludes, kType, "excludes", std::vector<std::string>, string_list_from_js);
  DORVIL_READ_FIELD(o.path, kType, "path", std::string, string_from_js);
  DORVIL_READ_FIELD(o.max_results, kType, "maxResults", std::uint32_t, uint32_from_js);
  DORVIL_READ_FIELD(o.mode, kType, "mode", std::string, string_from_js);
  return o;
}

#undef DORVIL_READ_FIELD

Napi::Value query_result_to_js(Napi::Env env, const std::optional<varno::GrepQueryMap>& result) {
  if (!result) return env.Null();
  Napi::Object outer = Napi::Object::New(env);
  for (const auto& [path, output] : *result) {
    Napi::Array files = Napi::Array::New(env, output.by_file.size());
    for (std::size_t i = 0; i < output.by_file.size(); ++i) {
      const auto& file = output.by_file[i];
      Napi::Object entry = Napi::Object::New(env);
      entry.Set("file", text(env, file.file));
      if (file.lines) {
        Napi::Array matches = Napi::Array::New(env, file.lines->size());
        for (std::size_t j = 0; j < file.lines->size(); ++j) {
          const auto& line = (*file.lines)[j];
          Napi::Object js = Napi::Object::New(env);
          js.Set("lineNumber", Napi::Number::New(env, line.line_number));
          js.Set("content", text(env, line.content));
          js.Set("isContextLine", Napi::Boolean::New(env, line.is_context));
          js.Set("contentTruncated", Napi::Boolean::New(env, line.truncated));
          set_element(matches, static_cast<std::uint32_t>(j), js);
        }
        entry.Set("matches", matches);
      }
      if (file.count) entry.Set("count", Napi::Number::New(env, *file.count));
      set_element(files, static_cast<std::uint32_t>(i), entry);
    }
    Napi::Object js = Napi::Object::New(env);
    js.Set("byFile", files);
    js.Set("totalFiles", Napi::Number::New(env, output.total_files));
    js.Set("totalLines", Napi::Number::New(env, output.total_lines));
    js.Set("totalMatchedLines", Napi::Number::New(env, output.total_matched_lines));
    js.Set("truncated", Napi::Boolean::New(env, output.truncated));
    define_entry(outer, path, js);
  }
  return outer;
}

Napi::Value limit_hit_to_js(Napi::Env env, std::optional<bool> limit_hit) {
  if (!limit_hit) return env.Null();
  Napi::Object object = Napi::Object::New(env);
  object.Set("limitHit", Napi::Boolean::New(env, *limit_hit));
  return object;
}

Napi::Value workspace_statuses_to_js(Napi::Env env, const std::vector<varno::WorkspaceIndexStatus>& statuses) {
  Napi::Array array = Napi::Array::New(env, statuses.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const auto& status = statuses[i];
    Napi::Object js = Napi::Object::New(env);
    js.Set("workspacePath", text(env, status.workspace_path));
    if (status.ready) {
      Napi::Object ready = Napi::Object::New(env);
      ready.Set("commitSha", text(env, status.ready->commit_sha));
      ready.Set("isDirty", Napi::Boolean::New(env, status.ready->is_dirty));
      ready.Set("pending", Napi::Number::New(env, status.ready->pending));
      js.Set("ready", ready);
    }
    if (status.no_index_reason) js.Set("noIndexReason", text(env, *status.no_index_reason));
    if (status.bootstrap) js.Set("bootstrap", text(env, *status.bootstrap));
    if (status.no_index_size) js.Set("noIndexSize", Napi::Number::New(env, *status.no_index_size));
    set_element(array, static_cast<std::uint32_t>(i), js);
  }
  return array;
}

Napi::Value tracked_state_to_js(Napi::Env env, const varno::TrackedStateMap& states) {
  Napi::Object outer = Napi::Object::New(env);
  for (const auto& [path, state] : states) {
    Napi::Object js = Napi::Object::New(env);
    if (state.git_status) js.Set("gitStatus", text(env, *state.git_status));
    if (state.git_branch_name) js.Set("gitBranchName", text(env, *state.git_branch_name));
    define_entry(outer, path, js);
  }
  return outer;
}

Napi::Value stream_record_to_js(Napi::Env env, const varno::StreamedMatch& record) {
  Napi::Object js = Napi::Object::New(env);
  js.Set("type", text(env, record.type));
  Napi::Object data = Napi::Object::New(env);
  data.Set("path", text(env, record.path));
  data.Set("lines", text(env, record.lines));
  data.Set("lineNumber", Napi::Number::New(env, record.line_number));
  data.Set("absoluteOffset", Napi::Number::New(env, record.absolute_offset));
  Napi::Array submatches = Napi::Array::New(env, record.submatches.size());
  for (std::size_t i = 0; i < record.submatches.size(); ++i) {
    Napi::Object sub = Napi::Object::New(env);
    sub.Set("match", text(env, record.submatches[i].match));
    sub.Set("start", Napi::Number::New(env, record.submatches[i].start));
    sub.Set("end", Napi::Number::New(env, record.submatches[i].end));
    set_element(submatches, static_cast<std::uint32_t>(i), sub);
  }
  data.Set("submatches", submatches);
  js.Set("data", data);
  return js;
}

}  // namespace workspace_native::grep
