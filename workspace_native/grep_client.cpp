#include "grep_client.hpp"

#include <atomic>
#include <fmt/format.h>
#include <napi.h>

#include "napi_bridge/client_jobs.hpp"
#include "napi_bridge/environment_child_scope.hpp"
#include "napi_bridge/events.hpp"
#include "napi_bridge/frame.hpp"
#include "napi_bridge/member.hpp"
#include "napi_bridge/promise.hpp"
#include "napi_bridge/runtime_slot.hpp"
#include "napi_bridge/tsfn.hpp"

namespace workspace_native::grep {

namespace {

using napi_bridge::NativeError;

constexpr const char* kClassName = "GrepClient";

// The native object behind `this`.
struct GrepClientObject {
  std::shared_ptr<GrepClientState> state;
  napi_bridge::ClientJobs jobs = napi_bridge::new_client_jobs();
};

using Call = napi_bridge::CallFrame;

using napi_bridge::member;

// A member that works on the client's state.
template <typename Body>
napi_value instance_member(napi_env env, napi_callback_info info, std::size_t count, Body body) {
  return napi_bridge::instance_member<GrepClientObject>(
      env, info, count, kClassName,
      [&](Call& call, GrepClientObject& object) -> std::expected<napi_value, NativeError> {
        return body(call, *object.state);
      });
}

napi_value undefined(napi_env env) { return napi_bridge::undefined_value(env); }

// Converts a service value on the JavaScript thread.
template <typename T, typename ToJs>
napi_bridge::Converter<T> converter(ToJs to_js) {
  return [to_js](napi_env env, T value) -> std::expected<napi_value, NativeError> {
    try {
      return static_cast<napi_value>(to_js(Napi::Env(env), value));
    } catch (const Napi::Error& error) {
      return std::unexpected(NativeError::generic(error.Message()));
    }
  };
}

// Runs `job` on the runtime's blocking pool and settles the promise with its
// result.
template <typename T, typename Job, typename ToJs>
napi_value run_async(napi_env env, napi_value self, Job job, ToJs to_js) {
  auto body = [job = std::move(job)]() mutable -> base::rt::Task<std::expected<T, NativeError>> {
    // The runtime this body runs on: the shared slot is emptied as soon as the
    // last environment goes, while bodies already running still finish.
    auto* rt = base::rt::Runtime::current();
    if (rt == nullptr) co_return std::unexpected(NativeError::generic("Panic in async function"));
    auto handle = rt->spawn_blocking(std::move(job));
    auto op = handle.join();
    auto joined = co_await std::move(op);
    if (!joined) co_return std::unexpected(NativeError::generic("Panic in async function"));
    std::expected<T, std::string> result = std::move(*joined);
    if (!result) co_return std::unexpected(NativeError::generic(std::move(result.error())));
    co_return std::move(*result);
  };
  base::rt::JobLane::Enter lane(napi_bridge::client_jobs_of<GrepClientObject>(env, self, kClassName));
  return napi_bridge::spawn_async<T>(env, self, std::move(body), converter<T>(std::move(to_js)));
}

napi_value js_constructor(napi_env env, napi_callback_info info) {
  return member(env, info, 3, [&](Call& call) -> std::expected<napi_value, NativeError> {
    auto workspaces = workspaces_from_js(Napi::Value(env, call.args[0]));
    if (!workspaces) return std::unexpected(workspaces.error());
    auto options = client_options_from_js(Napi::Value(env, call.args[1]));
    if (!options) return std::unexpected(options.error());
    auto events = napi_bridge::Events::from_js(env, call.args[2]);
    if (!events) return std::unexpected(events.error());
    // varnoctl runs in the environment's scope: an environment that ends
    // kills a build still running for it.
    auto state = build_grep_client(*workspaces, *options, std::make_shared<napi_bridge::Events>(std::move(*events)),
                                   napi_bridge::environment_child_scope(env));
    if (!state) return std::unexpected(NativeError::generic(state.error()));
    auto wrapped =
        napi_bridge::wrap(env, call.self, std::make_unique<GrepClientObject>(GrepClientObject{std::move(*state)}));
    if (!wrapped) return std::unexpected(wrapped.error());
    return call.self;
  });
}

napi_value js_dispose(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 0, [&](Call&, GrepClientState& state) -> std::expected<napi_value, NativeError> {
    std::vector<GrepClientState::Entry> entries;
    {
      std::lock_guard lock(state.entries_mutex);
      entries.swap(state.entries);
    }
    state.service->take_workspaces();
    for (auto& entry : entries) {
      entry.task->cancel();
      entry.debounce->close();
    }
    entries.clear();
    state.listeners->clear();
    return undefined(env);
  });
}

napi_value js_get_tracked_state(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, GrepClientState& state) -> std::expected<napi_value, NativeError> {
    auto list = optional_string_list_from_js(Napi::Value(env, call.args[0]));  // accepted, not used
    if (!list) return std::unexpected(list.error());
    auto service = state.service;
    return run_async<varno::TrackedStateMap>(
        env, call.self, [service] { return service->tracked_state(); },
        [](Napi::Env e, varno::TrackedStateMap& states) { return tracked_state_to_js(e, states); });
  });
}

napi_value js_get_workspace_statuses(napi_env env, napi_callback_info info) {
  using Statuses = std::vector<varno::WorkspaceIndexStatus>;
  return instance_member(env, info, 0, [&](Call& call, GrepClientState& state) -> std::expected<napi_value, NativeError> {
    auto service = state.service;
    return run_async<Statuses>(
        env, call.self, [service]() -> std::expected<Statuses, std::string> { return service->workspace_statuses(); },
        [](Napi::Env e, Statuses& statuses) { return workspace_statuses_to_js(e, statuses); });
  });
}

napi_value js_off_tracked_state_invalidated(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, GrepClientState& state) -> std::expected<napi_value, NativeError> {
    auto id = uint32_from_js(Napi::Value(env, call.args[0]));
    if (!id) return std::unexpected(id.error());
    state.listeners->remove(*id);
    return undefined(env);
  });
}

napi_value file_event(napi_env env, napi_callback_info info, varno::WorkspaceChangeKind kind) {
  return instance_member(env, info, 1, [&](Call& call, GrepClientState& state) -> std::expected<napi_value, NativeError> {
    auto path = string_from_js(Napi::Value(env, call.args[0]));
    if (!path) return std::unexpected(path.error());
    state.service->file_event(kind, *path);
    return undefined(env);
  });
}

napi_value js_on_did_change(napi_env env, napi_callback_info info) {
  return file_event(env, info, varno::WorkspaceChangeKind::Modified);
}
napi_value js_on_did_create(napi_env env, napi_callback_info info) {
  return file_event(env, info, varno::WorkspaceChangeKind::Created);
}
napi_value js_on_did_delete(napi_env env, napi_callback_info info) {
  return file_event(env, info, varno::WorkspaceChangeKind::Deleted);
}

void call_with_root(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<std::string> root(static_cast<std::string*>(data));
  if (env == nullptr || callback == nullptr) return;
  napi_value args[2] = {nullptr, nullptr};
  napi_get_null(env, &args[0]);
  napi_create_string_utf8(env, root->data(), root->size(), &args[1]);
  napi_value global = nullptr;
  napi_get_global(env, &global);
  napi_value ignored = nullptr;
  napi_call_function(env, global, callback, 2, args, &ignored);
}

napi_value js_on_tracked_state_invalidated(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, GrepClientState& state) -> std::expected<napi_value, NativeError> {
    napi_valuetype type = napi_undefined;
    napi_typeof(env, call.args[0], &type);
    if (type != napi_function) return std::unexpected(NativeError::from_status(napi_function_expected, ""));
    // Unlike the event callbacks, a listener keeps the host alive until it
    // is removed.
    auto handle = napi_bridge::TsfnHandle::create(env, call.args[0], "onTrackedStateInvalidated", &call_with_root);
    if (!handle) return std::unexpected(handle.error());
    std::shared_ptr<napi_bridge::TsfnHandle> listener = std::move(*handle);
    const std::uint32_t id = state.listeners->add([listener](const std::string& root) {
      auto* text = new std::string(root);
      if (listener->call(text, napi_tsfn_nonblocking) == napi_ok) return true;
      delete text;
      return false;
    });
    napi_value number = nullptr;
    napi_create_uint32(env, id, &number);
    return number;
  });
}

// The records of one queryWithCallback on their way to JavaScript. Once the
// callback has thrown, nothing more is delivered and the search stops.
struct RecordStream {
  std::atomic<bool> stopped{false};
};

struct QueuedRecord {
  std::shared_ptr<RecordStream> stream;
  varno::StreamedMatch record;
};

void deliver_record(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<QueuedRecord> queued(static_cast<QueuedRecord*>(data));
  if (env == nullptr || callback == nullptr || queued->stream->stopped) return;
  try {
    Napi::Env e(env);
    Napi::Value js = stream_record_to_js(e, queued->record);
    napi_value args[2] = {e.Null(), js};
    napi_value ignored = nullptr;
    napi_status status = napi_call_function(env, e.Undefined(), callback, 2, args, &ignored);
    if (status != napi_ok) {
      // Reported once, as the Events callbacks report theirs; records already
      // queued are dropped above.
      queued->stream->stopped = true;
      napi_bridge::report_uncaught(env, status);
    }
  } catch (const Napi::Error&) {
    // The record could not be converted and is dropped.
  }
}

napi_value js_query(napi_env env, napi_callback_info info) {
  using Result = std::optional<varno::GrepQueryMap>;
  return instance_member(env, info, 3, [&](Call& call, GrepClientState& state) -> std::expected<napi_value, NativeError> {
    auto paths = string_list_from_js(Napi::Value(env, call.args[0]));
    if (!paths) return std::unexpected(paths.error());
    auto pattern = string_from_js(Napi::Value(env, call.args[1]));
    if (!pattern) return std::unexpected(pattern.error());
    auto options = search_options_from_js(Napi::Value(env, call.args[2]));
    if (!options) return std::unexpected(options.error());
    auto service = state.service;
    return run_async<Result>(
        env, call.self,
        [service, paths = std::move(*paths), pattern = std::move(*pattern), options = std::move(*options)] {
          return service->query(paths, pattern, options);
        },
        [](Napi::Env e, Result& result) { return query_result_to_js(e, result); });
  });
}

napi_value js_query_with_callback(napi_env env, napi_callback_info info) {
  using Result = std::optional<bool>;
  return instance_member(env, info, 4, [&](Call& call, GrepClientState& state) -> std::expected<napi_value, NativeError> {
    auto path = string_from_js(Napi::Value(env, call.args[0]));
    if (!path) return std::unexpected(path.error());
    auto pattern = string_from_js(Napi::Value(env, call.args[1]));
    if (!pattern) return std::unexpected(pattern.error());
    auto options = search_options_from_js(Napi::Value(env, call.args[2]));
    if (!options) return std::unexpected(options.error());
    napi_valuetype type = napi_undefined;
    napi_typeof(env, call.args[3], &type);
    if (type != napi_function) return std::unexpected(NativeError::from_status(napi_function_expected, ""));
    auto handle = napi_bridge::TsfnHandle::create(env, call.args[3], "queryWithCallback", &deliver_record);
    if (!handle) return std::unexpected(handle.error());
    std::shared_ptr<napi_bridge::TsfnHandle> records = std::move(*handle);
    auto stream = std::make_shared<RecordStream>();
    varno::StreamDelivery deliver = [records, stream](varno::StreamedMatch record) {
      if (stream->stopped) return false;
      auto* owned = new QueuedRecord{stream, std::move(record)};
      if (records->call(owned, napi_tsfn_nonblocking) == napi_ok) return true;
      delete owned;
      return false;
    };
    auto service = state.service;
    return run_async<Result>(
        env, call.self,
        [service, path = std::move(*path), pattern = std::move(*pattern), options = std::move(*options),
         deliver = std::move(deliver)]() mutable -> std::expected<Result, std::string> {
          return service->query_with_callback(path, pattern, options, std::move(deliver));
        },
        [](Napi::Env e, Result& result) { return limit_hit_to_js(e, result); });
  });
}

napi_value js_take_last_unsupported_reason(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 0, [&](Call&, GrepClientState& state) -> std::expected<napi_value, NativeError> {
    napi_value value = nullptr;
    auto reason = state.service->last_unsupported_reason().take();
    if (!reason) {
      napi_get_null(env, &value);
    } else {
      napi_create_string_utf8(env, reason->data(), reason->size(), &value);
    }
    return value;
  });
}

napi_value js_warmup(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, GrepClientState& state) -> std::expected<napi_value, NativeError> {
    auto list = optional_string_list_from_js(Napi::Value(env, call.args[0]));  // accepted, not used
    if (!list) return std::unexpected(list.error());
    state.service->warmup();
    return undefined(env);
  });
}

}  // namespace

ManagerSettings manager_settings_from(const GrepClientOptions& options) {
  ManagerSettings settings;
  settings.external_builder_path = options.varnoctl_path;
  if (options.max_age_since_created) settings.max_age_since_created = *options.max_age_since_created;
  if (options.max_age_since_accessed) settings.max_age_since_accessed = *options.max_age_since_accessed;
  if (options.max_in_memory_documents) settings.max_in_memory_documents = *options.max_in_memory_documents;
  if (options.max_index_revision_diff) settings.max_revision_diff = *options.max_index_revision_diff;
  settings.index_workers = options.index_workers.value_or(0);
  settings.search_workers = options.search_workers.value_or(4);
  return settings;
}

GrepClientState::~GrepClientState() {
  for (auto& entry : entries) entry.debounce->close();
}

std::expected<std::unique_ptr<GrepClientState>, std::string> build_grep_client(
    const std::vector<GrepWorkspaceSpec>& workspaces, const GrepClientOptions& options,
    std::shared_ptr<base::EventSink> events, std::shared_ptr<base::ChildScope> children) {
  auto state = std::make_unique<GrepClientState>();
  state->events = events;
  state->service = std::make_shared<varno::GrepService>(events);
  ManagerSettings base_settings = manager_settings_from(options);
  base_settings.children = std::move(children);
  auto source = index_manager_workspaces(base_settings, events, state->listeners);
  if (!source) return std::unexpected(std::move(source.error()));
  std::vector<std::shared_ptr<varno::GrepWorkspace>> list;
  for (const auto& spec : workspaces) {
    ManagerSettings settings = base_settings;
    settings.excludes = spec.excludes;
    auto debounce = std::make_shared<varno::DebounceChannel>();
    auto workspace = (*source)->create(spec.path, settings, debounce);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    std::weak_ptr<varno::GrepWorkspace> weak = *workspace;
    auto task = std::make_unique<varno::RefreshDebounceTask>(debounce, events, [weak] {
      if (auto strong = weak.lock()) strong->refresh();
    });
    list.push_back(*workspace);
    state->entries.push_back({*workspace, std::move(debounce), std::move(task)});
  }
  state->service->set_workspaces(std::move(list));
  return state;
}

napi_bridge::ClassRecord grep_client_class() {
  napi_bridge::ClassRecord record;
  record.name = kClassName;
  record.properties = {
      napi_bridge::PropertyRecord{"constructor", &js_constructor, napi_default, true},
      napi_bridge::PropertyRecord{"dispose", &js_dispose},
      napi_bridge::PropertyRecord{"getTrackedState", &js_get_tracked_state},
      napi_bridge::PropertyRecord{"getWorkspaceStatuses", &js_get_workspace_statuses},
      napi_bridge::PropertyRecord{"offTrackedStateInvalidated", &js_off_tracked_state_invalidated},
      napi_bridge::PropertyRecord{"onDidChange", &js_on_did_change},
      napi_bridge::PropertyRecord{"onDidCreate", &js_on_did_create},
      napi_bridge::PropertyRecord{"onDidDelete", &js_on_did_delete},
      napi_bridge::PropertyRecord{"onTrackedStateInvalidated", &js_on_tracked_state_invalidated},
      napi_bridge::PropertyRecord{"query", &js_query},
      napi_bridge::PropertyRecord{"queryWithCallback", &js_query_with_callback},
      napi_bridge::PropertyRecord{"takeLastUnsupportedReason", &js_take_last_unsupported_reason},
      napi_bridge::PropertyRecord{"warmup", &js_warmup},
  };
  return record;
}

}  // namespace workspace_native::grep
