#include "git_graph_class.hpp"

#include <memory>

#include "git_graph/git_graph.hpp"
#include "local_tolmek_context_convert.hpp"
#include "napi_bridge/client_jobs.hpp"
#include "napi_bridge/environment_child_scope.hpp"
#include "napi_bridge/fields.hpp"
#include "napi_bridge/frame.hpp"
#include "napi_bridge/member.hpp"
#include "napi_bridge/promise.hpp"

namespace workspace_native::git_graph_class {

namespace {

using napi_bridge::NativeError;
using tolmek::Converted;
using Paths = std::vector<std::string>;
using State = std::shared_ptr<const git_graph::GitGraphState>;

constexpr const char* kClassName = "GitGraph";

struct GitGraphObject {
  State state;
  napi_bridge::ClientJobs jobs = napi_bridge::new_client_jobs();
};

Converted<std::optional<std::string>> optional_string(napi_env env, napi_value value) {
  if (napi_bridge::is_nullish(env, value)) return std::optional<std::string>();
  auto text = napi_bridge::to_string_value(env, value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Converted<State> state_of(napi_env env, napi_value self) {
  auto object = napi_bridge::unwrap<GitGraphObject>(env, self, kClassName);
  if (!object) return std::unexpected(object.error());
  return (*object)->state;
}

Converted<napi_value> paths_to_js(napi_env env, Paths paths) { return tolmek::string_list_to_js(env, paths); }

napi_value js_constructor(napi_env env, napi_callback_info info) {
  return napi_bridge::member(env, info, 3, [&](napi_bridge::CallFrame& call) -> Converted<napi_value> {
    auto root = napi_bridge::to_string_value(env, call.args[0]);
    if (!root) return std::unexpected(root.error());
    auto first = optional_string(env, call.args[1]);
    if (!first) return std::unexpected(first.error());
    auto second = optional_string(env, call.args[2]);
    if (!second) return std::unexpected(second.error());
    auto state = git_graph::GitGraphState::open(*root, *first, *second);
    if (!state) return std::unexpected(NativeError::generic(std::move(state.error().text)));
    auto wrapped = napi_bridge::wrap(env, call.self, std::make_unique<GitGraphObject>(GitGraphObject{std::move(*state)}));
    if (!wrapped) return std::unexpected(wrapped.error());
    return call.self;
  });
}

napi_value js_get_bfs_paths(napi_env env, napi_callback_info info) {
  return napi_bridge::member(env, info, 2, [&](napi_bridge::CallFrame& call) -> Converted<napi_value> {
    auto state = state_of(env, call.self);
    if (!state) return std::unexpected(state.error());
    auto depth = napi_bridge::to_u32(env, call.args[0]);
    if (!depth) return std::unexpected(depth.error());
    std::optional<std::uint32_t> limit;
    if (!napi_bridge::is_nullish(env, call.args[1])) {
      auto given = napi_bridge::to_u32(env, call.args[1]);
      if (!given) return std::unexpected(given.error());
      limit = *given;
    }
    // The walk reads directories and ignore files: blocking work.
    base::rt::JobLane::Enter lane(napi_bridge::client_jobs_of<GitGraphObject>(env, call.self, kClassName));
    return napi_bridge::spawn_blocking_async<Paths>(
        env, call.self,
        [state = std::move(*state), depth = *depth, limit]() -> std::expected<Paths, NativeError> {
          auto paths = git_graph::bfs_paths(*state, depth, limit);
          if (!paths) return std::unexpected(NativeError::generic(std::move(paths.error().text)));
          return std::move(*paths);
        },
        paths_to_js);
  });
}

napi_value js_get_relevant_paths(napi_env env, napi_callback_info info) {
  return napi_bridge::member(env, info, 3, [&](napi_bridge::CallFrame& call) -> Converted<napi_value> {
    auto state = state_of(env, call.self);
    if (!state) return std::unexpected(state.error());
    auto paths = tolmek::string_list_from_js(env, call.args[0]);
    if (!paths) return std::unexpected(paths.error());
    auto commits = napi_bridge::to_u32(env, call.args[1]);
    if (!commits) return std::unexpected(commits.error());
    auto results = napi_bridge::to_u32(env, call.args[2]);
    if (!results) return std::unexpected(results.error());
    // git runs inside the environment's scope: an environment that ends
    // kills a git still running for it.
    auto children = napi_bridge::environment_child_scope(env);
    base::ChildScope::Enter scope(children.get());
    base::rt::JobLane::Enter lane(napi_bridge::client_jobs_of<GitGraphObject>(env, call.self, kClassName));
    return napi_bridge::spawn_async<Paths>(
        env, call.self,
        [state = std::move(*state), paths = std::move(*paths), n = *commits, k = *results]() mutable
            -> base::rt::Task<std::expected<Paths, NativeError>> {
          return [](State s, Paths p, std::uint32_t n, std::uint32_t k)
                     -> base::rt::Task<std::expected<Paths, NativeError>> {
            auto op = git_graph::relevant_paths(std::move(s), std::move(p), n, k);
            auto ranked = co_await std::move(op);
            if (!ranked) co_return std::unexpected(NativeError::generic(std::move(ranked.error().text)));
            co_return std::move(*ranked);
          }(std::move(state), std::move(paths), n, k);
        },
        paths_to_js);
  });
}

}  // namespace

napi_bridge::ClassRecord git_graph_class() {
  napi_bridge::ClassRecord record;
  record.name = kClassName;
  record.properties = {
      napi_bridge::PropertyRecord{"constructor", &js_constructor, napi_default, true},
      napi_bridge::PropertyRecord{"getBfsPaths", &js_get_bfs_paths},
      napi_bridge::PropertyRecord{"getRelevantPaths", &js_get_relevant_paths},
  };
  return record;
}

}  // namespace workspace_native::git_graph_class
