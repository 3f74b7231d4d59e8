#include "local_tolmek_context.hpp"

#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "local_tolmek_context_convert.hpp"
#include "napi_bridge/client_jobs.hpp"
#include "napi_bridge/environment_child_scope.hpp"
#include "napi_bridge/fields.hpp"
#include "napi_bridge/frame.hpp"
#include "napi_bridge/member.hpp"
#include "napi_bridge/promise.hpp"
#include "tolmek_util/gather.hpp"
#include "tolmek_util/rules.hpp"

namespace workspace_native::tolmek {

namespace {

constexpr const char* kClassName = "LocalTolmekContext";

// The native object behind `this`: the repository path as given.
struct LocalTolmekContextObject {
  std::string repo_path;
  napi_bridge::ClientJobs jobs = napi_bridge::new_client_jobs();
};

using Call = napi_bridge::CallFrame;

using napi_bridge::member;

NativeError rejection(std::string_view context, tolmek_util::Error cause) {
  return NativeError::generic(tolmek_util::Error(std::string(context), std::move(cause)).report());
}

using Rules = std::vector<std::string>;
using ChangedFiles = std::vector<tolmek_util::ChangedFile>;

base::rt::Task<std::expected<Rules, NativeError>> get_tolmek_rules_body(std::string repo, Rules paths) {
  auto lookup = tolmek_util::get_tolmek_rules(std::move(repo), std::move(paths), std::nullopt);
  auto rules = co_await std::move(lookup);
  if (!rules) co_return std::unexpected(rejection("Failed to get tolmek rules", std::move(rules.error())));
  co_return std::move(*rules);
}

base::rt::Task<std::expected<ChangedFiles, NativeError>> in_editor_changed_files_body(
    std::string repo, InEditorSource source, std::optional<ChangedFilesIncludes> includes) {
  auto scope = diff_scope_from(std::move(source));
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  ChangedFilesIncludes given = includes.value_or(ChangedFilesIncludes{});
  std::optional<std::unordered_set<std::string>> filter;
  if (given.filter_paths) filter.emplace(given.filter_paths->begin(), given.filter_paths->end());
  auto gather = tolmek_util::diff::gather_changed_files(std::move(repo), std::move(*scope),
                                                        given.submodules.value_or(true),
                                                        given.untracked.value_or(true), std::move(filter));
  auto files = co_await std::move(gather);
  if (!files) co_return std::unexpected(rejection("Failed to gather diff for changed files.", std::move(files.error())));
  co_return std::move(*files);
}

base::rt::Task<std::expected<ReviewContext, NativeError>> in_editor_context_body(
    std::string repo, InEditorSource source, std::optional<TolmekContextIncludes> includes) {
  auto scope = diff_scope_from(std::move(source));
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  const TolmekContextIncludes given = includes.value_or(TolmekContextIncludes{});
  tolmek_util::GatherIncludes gather_includes{
      .context_lines = given.context,
      .submodules = given.submodules.value_or(true),
      .untracked = given.untracked.value_or(true),
      .tolmek_rules = given.tolmek_rules.value_or(true),
      .file_content_source = given.file_content_source.value_or(tolmek_util::ContentSource::Before)};
  auto gather = tolmek_util::diff::gather(std::move(repo), std::move(*scope), gather_includes);
  auto gathered = co_await std::move(gather);
  if (!gathered) co_return std::unexpected(rejection("Failed to gather Corvalin context.", std::move(gathered.error())));
  ReviewContext context{.diff_text = std::move(gathered->diff_text),
                        .changed_files = {},
                        .tolmek_rules = std::move(gathered->rules),
                        .log_lines = {}};
  for (auto& file : gathered->files) {
    if (file.content) context.changed_files.push_back(std::move(file));
    else context.log_lines.push_back(fmt::format("No content available for '{}'", file.path));
  }
  co_return context;
}

napi_value js_constructor(napi_env env, napi_callback_info info) {
  return member(env, info, 1, [&](Call& call) -> std::expected<napi_value, NativeError> {
    auto path = napi_bridge::to_string_value(env, call.args[0]);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    if (!std::filesystem::is_directory(*path, ec))
      return std::unexpected(NativeError::generic(fmt::format("Repository path '{}' is not a directory", *path)));
    auto wrapped = napi_bridge::wrap(env, call.self,
                                     std::make_unique<LocalTolmekContextObject>(LocalTolmekContextObject{*path}));
    if (!wrapped) return std::unexpected(wrapped.error());
    return call.self;
  });
}

napi_value js_get_tolmek_rules(napi_env env, napi_callback_info info) {
  return member(env, info, 2, [&](Call& call) -> std::expected<napi_value, NativeError> {
    auto repo = napi_bridge::to_string_value(env, call.args[0]);
    if (!repo) return std::unexpected(repo.error());
    auto paths = string_list_from_js(env, call.args[1]);
    if (!paths) return std::unexpected(paths.error());
    return napi_bridge::spawn_async<Rules>(
        env, nullptr,
        [repo = std::move(*repo), paths = std::move(*paths)]() mutable {
          return get_tolmek_rules_body(std::move(repo), std::move(paths));
        },
        [](napi_env e, Rules rules) { return string_list_to_js(e, rules); });
  });
}

// An instance member: unwraps `this`, converts the source and the includes,
// and runs `body(repo, source, includes)` on the runtime.
template <typename T, typename ConvertIncludes, typename Body, typename ToJs>
napi_value instance_async(napi_env env, napi_callback_info info, ConvertIncludes convert_includes, Body body,
                          ToJs to_js) {
  return napi_bridge::instance_member<LocalTolmekContextObject>(
      env, info, 2, kClassName,
      [&](Call& call, LocalTolmekContextObject& object) -> std::expected<napi_value, NativeError> {
        auto source = in_editor_source_from_js(env, call.args[0]);
        if (!source) return std::unexpected(source.error());
        auto includes = convert_includes(env, call.args[1]);
        if (!includes) return std::unexpected(includes.error());
        // The call's git children run inside the environment's scope: an
        // environment that ends kills those still running.
        auto children = napi_bridge::environment_child_scope(env);
        base::ChildScope::Enter scope(children.get());
        base::rt::JobLane::Enter lane(object.jobs.get());
        return napi_bridge::spawn_async<T>(
            env, call.self,
            [body, repo = object.repo_path, source = std::move(*source), includes = std::move(*includes)]() mutable {
              return body(std::move(repo), std::move(source), std::move(includes));
            },
            [to_js](napi_env e, T value) { return to_js(e, std::move(value)); });
      });
}

napi_value js_in_editor_changed_files(napi_env env, napi_callback_info info) {
  return instance_async<ChangedFiles>(env, info, changed_files_includes_from_js, in_editor_changed_files_body,
                                      changed_files_to_js);
}

napi_value js_in_editor_context(napi_env env, napi_callback_info info) {
  return instance_async<ReviewContext>(env, info, tolmek_context_includes_from_js, in_editor_context_body,
                                       review_context_to_js);
}

}  // namespace

napi_bridge::ClassRecord local_tolmek_context_class() {
  napi_bridge::ClassRecord record;
  record.name = kClassName;
  record.properties = {
      napi_bridge::PropertyRecord{"constructor", &js_constructor, napi_default, true},
      napi_bridge::PropertyRecord{"getTolmekRules", &js_get_tolmek_rules, napi_static, false},
      napi_bridge::PropertyRecord{"inEditorChangedFiles", &js_in_editor_changed_files},
      napi_bridge::PropertyRecord{"inEditorContext", &js_in_editor_context},
  };
  return record;
}

}  // namespace workspace_native::tolmek
