#include "snapshot_client.hpp"

#include <napi.h>

#include <memory>

#include "base/log.hpp"
#include "napi_bridge/client_jobs.hpp"
#include "napi_bridge/events.hpp"
#include "napi_bridge/fields.hpp"
#include "napi_bridge/frame.hpp"
#include "napi_bridge/member.hpp"
#include "napi_bridge/promise.hpp"
#include "napi_bridge/tsfn.hpp"
#include "snapshot_client_convert.hpp"
#include "snapshot_client_log.hpp"
#include "snapshot_client_service.hpp"

namespace workspace_native::snapshot {

namespace {

using napi_bridge::NativeError;
using Call = napi_bridge::CallFrame;
using napi_bridge::Outcome;

constexpr const char* kClassName = "CodebaseSnapshotClient";

// What the JavaScript object wraps.
struct ClientObject {
  State state;
  napi_bridge::ClientJobs jobs = napi_bridge::new_client_jobs();
};

template <typename Body>
napi_value instance_member(napi_env env, napi_callback_info info, std::size_t count, Body body) {
  return napi_bridge::instance_member<ClientObject>(
      env, info, count, kClassName, [&](Call& call, ClientObject& object) -> Outcome<napi_value> {
        return body(call, object.state);
      });
}

template <typename T, typename ToJs>
napi_bridge::Converter<T> converter(ToJs to_js) {
  return [to_js](napi_env env, T value) -> Outcome<napi_value> {
    try {
      return static_cast<napi_value>(to_js(Napi::Env(env), value));
    } catch (const Napi::Error& error) {
      return std::unexpected(NativeError::generic(error.Message()));
    }
  };
}

Napi::Value undefined_to_js(Napi::Env env, std::monostate) { return env.Undefined(); }

// Starts `task` (a Task of std::expected<T, std::string>) and settles the
// promise with `to_js` of its value or its error text.
template <typename T, typename ToJs>
napi_value spawn(napi_env env, napi_value self, Body<T> task, ToJs to_js) {
  auto body = [task = std::move(task)]() mutable -> base::rt::Task<Outcome<T>> {
    auto result = co_await std::move(task);
    if (!result) co_return std::unexpected(NativeError::generic(std::move(result.error())));
    co_return std::move(*result);
  };
  base::rt::JobLane::Enter lane(napi_bridge::client_jobs_of<ClientObject>(env, self, kClassName));
  return napi_bridge::spawn_async<T>(env, self, std::move(body), converter<T>(std::move(to_js)));
}

Outcome<std::string> string_arg(napi_env env, napi_value value) { return napi_bridge::to_string_value(env, value); }

napi_value js_constructor(napi_env env, napi_callback_info info) {
  return napi_bridge::member(env, info, 2, [&](Call& call) -> Outcome<napi_value> {
    auto options = client_options_from_js(env, call.args[0]);
    if (!options) return std::unexpected(options.error());
    auto events = napi_bridge::Events::from_js(env, call.args[1]);
    if (!events) return std::unexpected(events.error());

    events->install_metrics_recorder();
    auto state = std::make_shared<SnapshotClientState>();
    std::shared_ptr<snapshot_trace::TraceBridge> bridge;
    if (options->otlp_config) {
      auto tracing = snapshot_trace::init_snapshot_tracing(
          *options->otlp_config, [events = *events](std::string text) mutable { events.error(std::move(text)); });
      if (tracing) {
        bridge = std::move(tracing->bridge);
        *state->tracer_provider.lock_or_panic() = std::move(tracing->provider);
        state->auth_token = std::move(tracing->token);
      }
    }
    codebase_snapshot_manager::ManagerOptions manager_options;
    manager_options.base_dir = options->snapshots_base_dir;
    manager_options.dispatcher = std::make_shared<SnapshotClientLog>(std::move(*events), std::move(bridge));
    manager_options.enable_file_watcher = options->enable_file_watcher;
    state->manager = codebase_snapshot_manager::CodebaseSnapshotManager::create(std::move(manager_options));

    auto wrapped = napi_bridge::wrap(env, call.self, std::make_unique<ClientObject>(ClientObject{std::move(state)}));
    if (!wrapped) return std::unexpected(wrapped.error());
    return call.self;
  });
}

napi_value js_add_codebase(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 3, [&](Call& call, const State& state) -> Outcome<napi_value> {
    auto uuid = string_arg(env, call.args[0]);
    if (!uuid) return std::unexpected(uuid.error());
    auto path = string_arg(env, call.args[1]);
    if (!path) return std::unexpected(path.error());
    auto kind = napi_bridge::to_u8(env, call.args[2]);
    if (!kind) return std::unexpected(kind.error());
    return spawn(env, call.self, add_codebase(state, std::move(*uuid), std::move(*path), *kind), &undefined_to_js);
  });
}

napi_value js_apply_codebase_specs(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, const State& state) -> Outcome<napi_value> {
    auto specs = codebase_specs_from_js(env, call.args[0]);
    if (!specs) return std::unexpected(specs.error());
    return spawn(env, call.self, apply_codebase_specs(state, std::move(*specs)), &apply_codebase_specs_result_to_js);
  });
}

napi_value js_close(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 0, [&](Call& call, const State& state) -> Outcome<napi_value> {
    return spawn(env, call.self, close(state), &undefined_to_js);
  });
}

napi_value js_is_within_storage_budget(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 0, [&](Call&, const State& state) -> Outcome<napi_value> {
    const bool within =
        state->manager->budget()->status() == codebase_snapshot_budget::StorageBudgetStatus::Within;
    return static_cast<napi_value>(Napi::Boolean::New(env, within));
  });
}

napi_value js_remove_codebase(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, const State& state) -> Outcome<napi_value> {
    auto uuid = string_arg(env, call.args[0]);
    if (!uuid) return std::unexpected(uuid.error());
    return spawn(env, call.self, remove_codebase(state, std::move(*uuid)), &undefined_to_js);
  });
}

// Calls the status callback with `undefined` on the JavaScript thread.
void call_status_callback(napi_env env, napi_value function, void*, void*) {
  if (env == nullptr || function == nullptr) return;
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  napi_value ignored = nullptr;
  if (napi_status status = napi_call_function(env, undefined, function, 1, &undefined, &ignored); status != napi_ok)
    napi_bridge::report_uncaught(env, status);
}

napi_value js_set_storage_budget_status_callback(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, const State& state) -> Outcome<napi_value> {
    auto handle = napi_bridge::TsfnHandle::create(env, call.args[0], "CodebaseSnapshotClient.storageBudgetStatus",
                                                  &call_status_callback);
    if (!handle) return std::unexpected(handle.error());
    std::shared_ptr<napi_bridge::TsfnHandle> tsfn = std::move(*handle);
    tsfn->unref(env);  // a registered callback alone never keeps the host running
    state->manager->budget()->set_status_callback([tsfn] {
      if (napi_status status = tsfn->call(nullptr, napi_tsfn_nonblocking); status != napi_ok)
        LOG_WARN(client::kSnapshotLogTarget, "Dropped storage-budget status update",
                 {"status", napi_bridge::status_name(status)});
    });
    return napi_bridge::undefined_value(env);
  });
}

napi_value js_update_dorvil_auth_token(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, const State& state) -> Outcome<napi_value> {
    std::optional<std::string> token;
    if (!napi_bridge::is_nullish(env, call.args[0])) {
      auto text = string_arg(env, call.args[0]);
      if (!text) return std::unexpected(text.error());
      token = std::move(*text);
    }
    if (state->auth_token) state->auth_token->store(std::move(token));
    return napi_bridge::undefined_value(env);
  });
}

napi_value js_commit(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 2, [&](Call& call, const State& state) -> Outcome<napi_value> {
    auto uuid = string_arg(env, call.args[0]);
    if (!uuid) return std::unexpected(uuid.error());
    auto message = string_arg(env, call.args[1]);
    if (!message) return std::unexpected(message.error());
    return spawn(env, call.self, commit(state, std::move(*uuid), std::move(*message)), &commit_ids_to_js);
  });
}

napi_value js_commit_all(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, const State& state) -> Outcome<napi_value> {
    auto message = string_arg(env, call.args[0]);
    if (!message) return std::unexpected(message.error());
    return spawn(env, call.self, commit_all(state, std::move(*message)), &commit_ids_list_to_js);
  });
}

napi_value js_record_changes(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, const State& state) -> Outcome<napi_value> {
    auto paths = changed_paths_from_js(env, call.args[0]);
    if (!paths) return std::unexpected(paths.error());
    if (auto recorded = state->manager->record_changes(*paths); !recorded)
      return std::unexpected(NativeError::generic(recorded.error().message()));
    return napi_bridge::undefined_value(env);
  });
}

template <Napi::Value (*ToJs)(Napi::Env, client::AdvanceResult)>
napi_value js_mark_registered(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 2, [&](Call& call, const State& state) -> Outcome<napi_value> {
    auto uuid = string_arg(env, call.args[0]);
    if (!uuid) return std::unexpected(uuid.error());
    auto commit_id = string_arg(env, call.args[1]);
    if (!commit_id) return std::unexpected(commit_id.error());
    return spawn(env, call.self, mark_registered(state, std::move(*uuid), std::move(*commit_id)), ToJs);
  });
}

napi_value js_cleanup_packfile(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 2, [&](Call& call, const State& state) -> Outcome<napi_value> {
    auto uuid = string_arg(env, call.args[0]);
    if (!uuid) return std::unexpected(uuid.error());
    auto path = string_arg(env, call.args[1]);
    if (!path) return std::unexpected(path.error());
    return spawn(env, call.self, cleanup_packfile(state, std::move(*uuid), std::move(*path)), &undefined_to_js);
  });
}

napi_value js_generate_packfile(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 2, [&](Call& call, const State& state) -> Outcome<napi_value> {
    auto uuid = string_arg(env, call.args[0]);
    if (!uuid) return std::unexpected(uuid.error());
    // `maxCommits` is checked, never applied: the walk has its own limit.
    if (auto checked = check_packfile_options(env, call.args[1]); !checked) return std::unexpected(checked.error());
    return spawn(env, call.self, generate_packfile(state, std::move(*uuid)), &pack_info_to_js);
  });
}

napi_value js_generate_packfile_v2(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, const State& state) -> Outcome<napi_value> {
    auto uuid = string_arg(env, call.args[0]);
    if (!uuid) return std::unexpected(uuid.error());
    return spawn(env, call.self, generate_packfile_v2(state, std::move(*uuid)), &generate_packfile_result_to_js);
  });
}

}  // namespace

napi_bridge::ClassRecord codebase_snapshot_client_class() {
  napi_bridge::ClassRecord record;
  record.name = kClassName;
  record.properties = {
      napi_bridge::PropertyRecord{"addCodebase", &js_add_codebase},
      napi_bridge::PropertyRecord{"applyCodebaseSpecs", &js_apply_codebase_specs},
      napi_bridge::PropertyRecord{"close", &js_close},
      napi_bridge::PropertyRecord{"constructor", &js_constructor, napi_default, true},
      napi_bridge::PropertyRecord{"isWithinStorageBudget", &js_is_within_storage_budget},
      napi_bridge::PropertyRecord{"removeCodebase", &js_remove_codebase},
      napi_bridge::PropertyRecord{"setStorageBudgetStatusCallback", &js_set_storage_budget_status_callback},
      napi_bridge::PropertyRecord{"updateDorvilAuthToken", &js_update_dorvil_auth_token},
      napi_bridge::PropertyRecord{"commit", &js_commit},
      napi_bridge::PropertyRecord{"commitAll", &js_commit_all},
      napi_bridge::PropertyRecord{"recordChanges", &js_record_changes},
      napi_bridge::PropertyRecord{"markRegistered", &js_mark_registered<&advance_result_snake_to_js>},
      napi_bridge::PropertyRecord{"markRegisteredV2", &js_mark_registered<&advance_result_to_js>},
      napi_bridge::PropertyRecord{"cleanupPackfile", &js_cleanup_packfile},
      napi_bridge::PropertyRecord{"generatePackfile", &js_generate_packfile},
      napi_bridge::PropertyRecord{"generatePackfileV2", &js_generate_packfile_v2},
  };
  return record;
}

}  // namespace workspace_native::snapshot
