#include "local_tolmek_context_convert.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "napi_bridge/byte_results.hpp"
#include "napi_bridge/fields.hpp"
#include "napi_bridge/frame.hpp"

namespace workspace_native::tolmek {

namespace {

Converted<napi_value> object_argument(napi_env env, napi_value value) { return napi_bridge::to_object(env, value); }

// An optional options argument: absent for `undefined` and `null`.
Converted<std::optional<napi_value>> optional_object_argument(napi_env env, napi_value value) {
  if (napi_bridge::is_nullish(env, value)) return std::optional<napi_value>{};
  auto checked = object_argument(env, value);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<napi_value>(*checked);
}

// Reads `name` of `object`: absent when undefined, otherwise converted; a
// failure gets " on <type>.<name>".
template <typename T, typename Convert>
Converted<std::optional<T>> optional_field(napi_env env, napi_value object, std::string_view type,
                                           std::string_view name, Convert convert) {
  auto raw = napi_bridge::read_field(env, object, name);
  if (!raw) return std::unexpected(napi_bridge::on_field(std::move(raw.error()), type, name));
  if (!*raw) return std::optional<T>{};
  Converted<T> converted = convert(env, **raw);
  if (!converted) return std::unexpected(napi_bridge::on_field(std::move(converted.error()), type, name));
  return std::optional<T>(std::move(*converted));
}

// A string enum: the value must be a string naming one of `names`.
Converted<std::size_t> enum_index(napi_env env, napi_value value, std::string_view enum_name,
                                  std::initializer_list<std::string_view> names) {
  auto text = napi_bridge::to_string_value(env, value);
  if (!text) {
    return std::unexpected(NativeError::from_status(
        text.error().status, fmt::format("Failed to convert napi value into enum `{}`. {}", enum_name, text.error().reason)));
  }
  std::size_t index = 0;
  for (const std::string_view name : names) {
    if (*text == name) return index;
    ++index;
  }
  return std::unexpected(NativeError::from_status(
      napi_invalid_arg, fmt::format("value `{}` does not match any variant of enum `{}`", *text, enum_name)));
}

Converted<InEditorSourceKind> kind_from_js(napi_env env, napi_value value) {
  auto index = enum_index(env, value, "InEditorSourceKind", {"workingTree", "branch", "singleCommit"});
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<InEditorSourceKind>(*index);
}

Converted<tolmek_util::ContentSource> content_source_from_js(napi_env env, napi_value value) {
  auto index = enum_index(env, value, "InEditorContentSource", {"before", "after"});
  if (!index) return std::unexpected(std::move(index.error()));
  return *index == 0 ? tolmek_util::ContentSource::Before : tolmek_util::ContentSource::After;
}

Converted<bool> bool_from_js(napi_env env, napi_value value) { return napi_bridge::to_bool(env, value); }
Converted<std::string> string_from_js(napi_env env, napi_value value) {
  return napi_bridge::to_string_value(env, value);
}
Converted<std::uint32_t> u32_from_js(napi_env env, napi_value value) { return napi_bridge::to_u32(env, value); }

#define DORVIL_TOLMEK_FIELD(target, type, name, T, convert)                  \
  do {                                                                        \
    auto field = optional_field<T>(env, object, type, name, convert);         \
    if (!field) return std::unexpected(std::move(field.error()));             \
    target = std::move(*field);                                               \
  } while (false)

}  // namespace

NativeError host_failure(napi_env env, std::string_view what) {
  return NativeError::from_status(napi_bridge::last_status(env), std::string(what));
}

Converted<napi_value> text_to_js(napi_env env, std::string_view text) {
  napi_value out = nullptr;
  if (napi_create_string_utf8(env, text.data(), text.size(), &out) != napi_ok)
    return std::unexpected(host_failure(env, "Failed to create napi string"));
  return out;
}

Converted<napi_value> new_object(napi_env env) {
  napi_value out = nullptr;
  if (napi_create_object(env, &out) != napi_ok) return std::unexpected(host_failure(env, "Failed to create napi object"));
  return out;
}

Converted<napi_value> new_array(napi_env env, std::size_t length) {
  napi_value out = nullptr;
  if (napi_create_array_with_length(env, length, &out) != napi_ok)
    return std::unexpected(host_failure(env, "Failed to create napi array"));
  return out;
}

Converted<void> set_property(napi_env env, napi_value object, const char* name, Converted<napi_value> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  if (napi_set_named_property(env, object, name, *value) != napi_ok)
    return std::unexpected(host_failure(env, fmt::format("Failed to set property `{}`", name)));
  return {};
}

Converted<void> set_element(napi_env env, napi_value array, std::size_t index, Converted<napi_value> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  if (napi_set_element(env, array, static_cast<std::uint32_t>(index), *value) != napi_ok)
    return std::unexpected(host_failure(env, fmt::format("Failed to set element with index `{}`", index)));
  return {};
}

namespace {

Converted<napi_value> bool_to_js(napi_env env, bool value) {
  napi_value out = nullptr;
  if (napi_get_boolean(env, value, &out) != napi_ok) return std::unexpected(host_failure(env, "Failed to create napi boolean"));
  return out;
}

Converted<napi_value> bytes_to_js(napi_env env, const std::string& bytes) {
  return napi_bridge::bytes_to_buffer(env, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace

Converted<std::vector<std::string>> string_list_from_js(napi_env env, napi_value value) {
  return napi_bridge::to_list(env, value, napi_bridge::to_string_value);
}

Converted<InEditorSource> in_editor_source_from_js(napi_env env, napi_value value) {
  auto checked = object_argument(env, value);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const napi_value object = *checked;
  constexpr std::string_view kType = "InEditorSource";
  InEditorSource source;
  std::optional<InEditorSourceKind> kind;
  DORVIL_TOLMEK_FIELD(kind, kType, "kind", InEditorSourceKind, kind_from_js);
  if (!kind) return std::unexpected(napi_bridge::missing_field("kind"));
  source.kind = *kind;
  DORVIL_TOLMEK_FIELD(source.base_sha, kType, "baseSha", std::string, string_from_js);
  DORVIL_TOLMEK_FIELD(source.head_sha, kType, "headSha", std::string, string_from_js);
  return source;
}

Converted<std::optional<ChangedFilesIncludes>> changed_files_includes_from_js(napi_env env, napi_value value) {
  auto checked = optional_object_argument(env, value);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!*checked) return std::optional<ChangedFilesIncludes>{};
  const napi_value object = **checked;
  constexpr std::string_view kType = "ChangedFilesIncludes";
  ChangedFilesIncludes includes;
  DORVIL_TOLMEK_FIELD(includes.submodules, kType, "submodules", bool, bool_from_js);
  DORVIL_TOLMEK_FIELD(includes.untracked, kType, "untracked", bool, bool_from_js);
  DORVIL_TOLMEK_FIELD(includes.filter_paths, kType, "filterPaths", std::vector<std::string>, string_list_from_js);
  return std::optional<ChangedFilesIncludes>(std::move(includes));
}

Converted<std::optional<TolmekContextIncludes>> tolmek_context_includes_from_js(napi_env env, napi_value value) {
  auto checked = optional_object_argument(env, value);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!*checked) return std::optional<TolmekContextIncludes>{};
  const napi_value object = **checked;
  constexpr std::string_view kType = "TolmekContextIncludes";
  TolmekContextIncludes includes;
  DORVIL_TOLMEK_FIELD(includes.submodules, kType, "submodules", bool, bool_from_js);
  DORVIL_TOLMEK_FIELD(includes.untracked, kType, "untracked", bool, bool_from_js);
  DORVIL_TOLMEK_FIELD(includes.tolmek_rules, kType, "tolmekRules", bool, bool_from_js);
  DORVIL_TOLMEK_FIELD(includes.file_content_source, kType, "fileContentSource", tolmek_util::ContentSource,
                      content_source_from_js);
  DORVIL_TOLMEK_FIELD(includes.context, kType, "context", std::uint32_t, u32_from_js);
  return std::optional<TolmekContextIncludes>(std::move(includes));
}

Converted<tolmek_util::DiffScope> diff_scope_from(InEditorSource source) {
  const auto invalid = [] { return std::unexpected(NativeError::generic("invalid in-editor context")); };
  for (const auto* sha : {&source.base_sha, &source.head_sha}) {
    if (*sha && sha->value().starts_with('-')) return invalid();
  }
  switch (source.kind) {
    case InEditorSourceKind::WorkingTree:
      if (source.head_sha) return invalid();
      return tolmek_util::WorktreeScope{std::move(source.base_sha)};
    case InEditorSourceKind::Branch:
      if (!source.head_sha) return invalid();
      return tolmek_util::CommitVsBaseScope{std::move(*source.head_sha), std::move(source.base_sha)};
    case InEditorSourceKind::SingleCommit:
      if (!source.head_sha || source.base_sha) return invalid();
      return tolmek_util::SingleCommitScope{std::move(*source.head_sha)};
  }
  return invalid();
}

Converted<napi_value> string_list_to_js(napi_env env, const std::vector<std::string>& list) {
  auto array = new_array(env, list.size());
  if (!array) return array;
  for (std::size_t i = 0; i < list.size(); ++i) DORVIL_TRY(set_element(env, *array, i, text_to_js(env, list[i])));
  return array;
}

Converted<napi_value> changed_files_to_js(napi_env env, std::vector<tolmek_util::ChangedFile> files) {
  auto array = new_array(env, files.size());
  if (!array) return array;
  for (std::size_t i = 0; i < files.size(); ++i) {
    tolmek_util::ChangedFile& file = files[i];
    auto object = new_object(env);
    if (!object) return object;
    DORVIL_TRY(set_property(env, *object, "from", text_to_js(env, file.before_path.value_or(""))));
    DORVIL_TRY(set_property(env, *object, "to", text_to_js(env, file.after_path.value_or(""))));
    if (file.before_content) {
      DORVIL_TRY(set_property(env, *object, "beforeFileContents", text_to_js(env, base::decode_lossy(*file.before_content))));
      file.before_content.reset();
    }
    if (file.after_content) {
      DORVIL_TRY(set_property(env, *object, "afterFileContents", text_to_js(env, base::decode_lossy(*file.after_content))));
      file.after_content.reset();
    }
    DORVIL_TRY(set_element(env, *array, i, object));
  }
  return array;
}

Converted<napi_value> review_context_to_js(napi_env env, ReviewContext context) {
  auto object = new_object(env);
  if (!object) return object;
  DORVIL_TRY(set_property(env, *object, "diffText", text_to_js(env, context.diff_text)));
  auto files = new_array(env, context.changed_files.size());
  if (!files) return files;
  for (std::size_t i = 0; i < context.changed_files.size(); ++i) {
    tolmek_util::GitFile& file = context.changed_files[i];
    auto entry = new_object(env);
    if (!entry) return entry;
    DORVIL_TRY(set_property(env, *entry, "path", text_to_js(env, file.path)));
    DORVIL_TRY(set_property(env, *entry, "content", bytes_to_js(env, file.content.value_or(""))));
    file.content.reset();
    DORVIL_TRY(set_property(env, *entry, "isAutoGenerated", bool_to_js(env, file.is_auto_generated)));
    DORVIL_TRY(set_element(env, *files, i, entry));
  }
  DORVIL_TRY(set_property(env, *object, "changedFiles", files));
  DORVIL_TRY(set_property(env, *object, "tolmekRules", string_list_to_js(env, context.tolmek_rules)));
  DORVIL_TRY(set_property(env, *object, "logLines", string_list_to_js(env, context.log_lines)));
  return object;
}

Converted<napi_value> diff_segments_to_js(napi_env env, const std::vector<DiffSegment>& segments) {
  auto array = new_array(env, segments.size());
  if (!array) return array;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto object = new_object(env);
    if (!object) return object;
    const std::string_view type = segments[i].kind == DiffType::Insert   ? "Insert"
                                  : segments[i].kind == DiffType::Delete ? "Delete"
                                                                         : "Equal";
    DORVIL_TRY(set_property(env, *object, "diffType", text_to_js(env, type)));
    DORVIL_TRY(set_property(env, *object, "text", text_to_js(env, segments[i].text)));
    DORVIL_TRY(set_element(env, *array, i, object));
  }
  return array;
}

}  // namespace workspace_native::tolmek
