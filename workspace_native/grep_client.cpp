#include "grep_client.hpp"

#include <fmt/format.h>

#include <thread>

namespace workspace_native::grep {

namespace {

std::mutex factory_mutex;
WorkspaceSourceFactory installed_factory;

// One thread-safe function, released when the holder goes (from whichever
// thread that is) unless the host has already finalized it while tearing
// down its environment.
class TsfnHolder {
 public:
  TsfnHolder(Napi::Env env, Napi::Function function, const char* name, bool keeps_host_alive)
      : finalized_(std::make_shared<std::atomic<bool>>(false)) {
    tsfn_ = Napi::ThreadSafeFunction::New(env, function, name, 0, 1,
                                          [flag = finalized_](Napi::Env) { flag->store(true); });
    if (!keeps_host_alive) tsfn_.Unref(env);
  }
  ~TsfnHolder() {
    if (!finalized_->load()) tsfn_.Release();
  }
  TsfnHolder(const TsfnHolder&) = delete;
  TsfnHolder& operator=(const TsfnHolder&) = delete;

  template <typename Data, typename Callback>
  napi_status call(Data* data, Callback callback) {
    if (finalized_->load()) return napi_closing;
    return tsfn_.NonBlockingCall(data, callback);
  }

 private:
  std::shared_ptr<std::atomic<bool>> finalized_;
  Napi::ThreadSafeFunction tsfn_;
};

// Calls `function` on the JavaScript thread with (null, text).
void call_with_text(Napi::Env env, Napi::Function function, std::string* text) {
  std::unique_ptr<std::string> owned(text);
  if (env == nullptr || function.IsEmpty()) return;
  function.Call({env.Null(), Napi::String::New(env, *owned)});
}

// The host's `Events` callbacks as an event sink. The callbacks never keep
// the host alive on their own.
class JsEvents final : public base::EventSink {
 public:
  static std::expected<std::shared_ptr<JsEvents>, ConversionError> from_js(Napi::Value value) {
    if (!value.IsObject()) {
      return std::unexpected(ConversionError{napi_object_expected, "Failed to convert napi value into Events"});
    }
    auto object = value.As<Napi::Object>();
    auto events = std::make_shared<JsEvents>();
    struct Member {
      const char* name;
      std::unique_ptr<TsfnHolder>* slot;
      bool required;
    };
    for (const Member& member : {Member{"info", &events->info_, true}, Member{"error", &events->error_, true},
                                 Member{"trace", &events->trace_, false},
                                 Member{"varnoctlInvocation", &events->varnoctl_, false}}) {
      Napi::Value callback = object.Get(member.name);
      if (callback.IsUndefined() || callback.IsNull()) {
        if (member.required) {
          return std::unexpected(ConversionError{napi_invalid_arg, fmt::format("Missing field `{}`", member.name)});
        }
        continue;
      }
      if (!callback.IsFunction()) {
        return std::unexpected(ConversionError{napi_function_expected, fmt::format("on Events.{}", member.name)});
      }
      *member.slot = std::make_unique<TsfnHolder>(value.Env(), callback.As<Napi::Function>(), member.name, false);
    }
    return events;
  }

  void info(std::string message) override { send(info_, std::move(message)); }
  void error(std::string message) override { send(error_, std::move(message)); }
  void trace(std::string message) override { send(trace_, std::move(message)); }
  void varnoctl_invocation(base::VarnoctlInvocationOutcome outcome) override {
    send(varnoctl_, std::string(base::outcome_name(outcome)));
  }

 private:
  static void send(const std::unique_ptr<TsfnHolder>& slot, std::string message) {
    if (!slot) return;
    auto* text = new std::string(std::move(message));
    if (slot->call(text, call_with_text) != napi_ok) delete text;
  }

  std::unique_ptr<TsfnHolder> info_, error_, trace_, varnoctl_;
};

void reject(Napi::Promise::Deferred& deferred, Napi::Env env, const std::string& message) {
  Napi::Error error = Napi::Error::New(env, message);
  error.Value().Set("code", "GenericFailure");
  deferred.Reject(error.Value());
}

// Runs `body` on a background thread and settles the returned promise on
// the JavaScript thread: resolved with `to_js` of the body's value, rejected
// with the body's error text, or with "Panic in async function" when the
// body threw. `self` is kept alive until the promise is settled.
template <typename Value>
Napi::Value run_async(Napi::Env env, Napi::Object self, std::function<std::expected<Value, std::string>()> body,
                      std::function<Napi::Value(Napi::Env, Value&)> to_js) {
  auto deferred = std::make_shared<Napi::Promise::Deferred>(Napi::Promise::Deferred::New(env));
  auto self_ref = std::make_shared<Napi::ObjectReference>(Napi::Persistent(self));
  Napi::Promise promise = deferred->Promise();
  auto tsfn = Napi::ThreadSafeFunction::New(env, Napi::Function(), "GrepClient", 0, 1);
  using Settle = std::function<void(Napi::Env)>;
  std::thread([tsfn, body = std::move(body), to_js = std::move(to_js), deferred = std::move(deferred),
               self_ref = std::move(self_ref)]() mutable {
    std::shared_ptr<std::expected<Value, std::string>> outcome;
    try {
      outcome = std::make_shared<std::expected<Value, std::string>>(body());
    } catch (...) {
      outcome = std::make_shared<std::expected<Value, std::string>>(
          std::unexpected(std::string("Panic in async function")));
    }
    auto* settle = new Settle([outcome, to_js = std::move(to_js), deferred = std::move(deferred),
                               self_ref = std::move(self_ref)](Napi::Env env) mutable {
      self_ref->Reset();
      if (!*outcome) return reject(*deferred, env, outcome->error());
      try {
        deferred->Resolve(to_js(env, **outcome));
      } catch (const Napi::Error& error) {
        deferred->Reject(error.Value());
      }
    });
    const napi_status status = tsfn.BlockingCall(settle, [](Napi::Env env, Napi::Function, Settle* run) {
      std::unique_ptr<Settle> owned(run);
      if (env != nullptr) (*owned)(env);
    });
    // When the host is gone, the JavaScript handles inside `settle` must not
    // be touched off its thread: it is left unreleased.
    static_cast<void>(status);
    tsfn.Release();
  }).detach();
  return promise;
}

Napi::Value throw_conversion(Napi::Env env, const ConversionError& error) {
  throw to_js_error(env, error);
}

template <typename T>
T take(Napi::Env env, Converted<T> converted) {
  if (!converted) throw_conversion(env, converted.error());
  return std::move(*converted);
}

}  // namespace

void set_workspace_source_factory(WorkspaceSourceFactory factory) {
  std::lock_guard lock(factory_mutex);
  installed_factory = std::move(factory);
}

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
    std::shared_ptr<base::EventSink> events) {
  auto state = std::make_unique<GrepClientState>();
  state->events = events;
  state->service = std::make_shared<varno::GrepService>(events);
  const ManagerSettings base_settings = manager_settings_from(options);
  WorkspaceSourceFactory factory;
  {
    std::lock_guard lock(factory_mutex);
    factory = installed_factory;
  }
  std::unique_ptr<WorkspaceSource> source;
  if (factory) {
    auto made = factory(base_settings, events, state->listeners);
    if (!made) return std::unexpected(std::move(made.error()));
    source = std::move(*made);
  }
  std::vector<std::shared_ptr<varno::GrepWorkspace>> list;
  for (const auto& spec : workspaces) {
    ManagerSettings settings = base_settings;
    settings.excludes = spec.excludes;
    if (!source) return std::unexpected(fmt::format("no index manager available for '{}'", spec.path));
    auto debounce = std::make_shared<varno::DebounceChannel>();
    auto workspace = source->create(spec, settings, debounce);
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

Napi::Function GrepClient::define_class(Napi::Env env) {
  constexpr auto kMethod = static_cast<napi_property_attributes>(napi_writable | napi_configurable);
  Napi::Function cls = DefineClass(env, "GrepClient",
                     {
                         InstanceMethod<&GrepClient::dispose>("dispose", kMethod),
                         InstanceMethod<&GrepClient::get_tracked_state>("getTrackedState", kMethod),
                         InstanceMethod<&GrepClient::get_workspace_statuses>("getWorkspaceStatuses", kMethod),
                         InstanceMethod<&GrepClient::off_tracked_state_invalidated>("offTrackedStateInvalidated", kMethod),
                         InstanceMethod<&GrepClient::on_did_change>("onDidChange", kMethod),
                         InstanceMethod<&GrepClient::on_did_create>("onDidCreate", kMethod),
                         InstanceMethod<&GrepClient::on_did_delete>("onDidDelete", kMethod),
                         InstanceMethod<&GrepClient::on_tracked_state_invalidated>("onTrackedStateInvalidated", kMethod),
                         InstanceMethod<&GrepClient::query>("query", kMethod),
                         InstanceMethod<&GrepClient::query_with_callback>("queryWithCallback", kMethod),
                         InstanceMethod<&GrepClient::take_last_unsupported_reason>("takeLastUnsupportedReason", kMethod),
                         InstanceMethod<&GrepClient::warmup>("warmup", kMethod),
                     });
  // Re-define the methods so that they follow `constructor` in the
  // prototype's own property order, as on a class written in JavaScript.
  Napi::Object prototype = cls.Get("prototype").As<Napi::Object>();
  for (const char* name : {"dispose", "getTrackedState", "getWorkspaceStatuses", "offTrackedStateInvalidated",
                           "onDidChange", "onDidCreate", "onDidDelete", "onTrackedStateInvalidated", "query",
                           "queryWithCallback", "takeLastUnsupportedReason", "warmup"}) {
    Napi::Value method = prototype.Get(name);
    prototype.Delete(name);
    prototype.DefineProperty(Napi::PropertyDescriptor::Value(name, method, kMethod));
  }
  return cls;
}

GrepClient::GrepClient(const Napi::CallbackInfo& info) : Napi::ObjectWrap<GrepClient>(info) {
  Napi::Env env = info.Env();
  auto workspaces = take(env, workspaces_from_js(info[0]));
  auto options = take(env, client_options_from_js(info[1]));
  auto events = JsEvents::from_js(info[2]);
  if (!events) throw_conversion(env, events.error());
  auto state = build_grep_client(workspaces, options, *events);
  if (!state) {
    Napi::Error error = Napi::Error::New(env, state.error());
    error.Value().Set("code", "GenericFailure");
    throw error;
  }
  state_ = std::move(*state);
}

Napi::Value GrepClient::dispose(const Napi::CallbackInfo& info) {
  std::vector<GrepClientState::Entry> entries;
  {
    std::lock_guard lock(state_->entries_mutex);
    entries.swap(state_->entries);
  }
  state_->service->take_workspaces();
  for (auto& entry : entries) {
    entry.task->cancel();
    entry.debounce->close();
  }
  entries.clear();
  state_->listeners->clear();
  return info.Env().Undefined();
}

Napi::Value GrepClient::get_tracked_state(const Napi::CallbackInfo& info) {
  take(info.Env(), optional_string_list_from_js(info[0]));  // accepted, not used
  auto service = state_->service;
  return run_async<varno::TrackedStateMap>(
      info.Env(), info.This().As<Napi::Object>(), [service] { return service->tracked_state(); },
      [](Napi::Env env, varno::TrackedStateMap& states) { return tracked_state_to_js(env, states); });
}

Napi::Value GrepClient::get_workspace_statuses(const Napi::CallbackInfo& info) {
  auto service = state_->service;
  using Statuses = std::vector<varno::WorkspaceIndexStatus>;
  return run_async<Statuses>(
      info.Env(), info.This().As<Napi::Object>(),
      [service]() -> std::expected<Statuses, std::string> { return service->workspace_statuses(); },
      [](Napi::Env env, Statuses& statuses) { return workspace_statuses_to_js(env, statuses); });
}

Napi::Value GrepClient::off_tracked_state_invalidated(const Napi::CallbackInfo& info) {
  const std::uint32_t id = take(info.Env(), uint32_from_js(info[0]));
  state_->listeners->remove(id);
  return info.Env().Undefined();
}

Napi::Value GrepClient::file_event(const Napi::CallbackInfo& info, varno::FileEventKind kind) {
  const std::string path = take(info.Env(), string_from_js(info[0]));
  state_->service->file_event(kind, path);
  return info.Env().Undefined();
}

Napi::Value GrepClient::on_did_change(const Napi::CallbackInfo& info) {
  return file_event(info, varno::FileEventKind::Modified);
}
Napi::Value GrepClient::on_did_create(const Napi::CallbackInfo& info) {
  return file_event(info, varno::FileEventKind::Created);
}
Napi::Value GrepClient::on_did_delete(const Napi::CallbackInfo& info) {
  return file_event(info, varno::FileEventKind::Deleted);
}

Napi::Value GrepClient::on_tracked_state_invalidated(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsFunction()) throw_conversion(env, ConversionError{napi_function_expected, ""});
  auto holder = std::make_shared<TsfnHolder>(env, info[0].As<Napi::Function>(), "onTrackedStateInvalidated", true);
  const std::uint32_t id = state_->listeners->add([holder](const std::string& root) {
    auto* text = new std::string(root);
    if (holder->call(text, call_with_text) == napi_ok) return true;
    delete text;
    return false;
  });
  return Napi::Number::New(env, id);
}

Napi::Value GrepClient::query(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto paths = take(env, string_list_from_js(info[0]));
  auto pattern = take(env, string_from_js(info[1]));
  auto options = take(env, search_options_from_js(info[2]));
  auto service = state_->service;
  using Result = std::optional<varno::GrepQueryMap>;
  return run_async<Result>(
      env, info.This().As<Napi::Object>(),
      [service, paths = std::move(paths), pattern = std::move(pattern), options = std::move(options)] {
        return service->query(paths, pattern, options);
      },
      [](Napi::Env env, Result& result) { return query_result_to_js(env, result); });
}

Napi::Value GrepClient::query_with_callback(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto path = take(env, string_from_js(info[0]));
  auto pattern = take(env, string_from_js(info[1]));
  auto options = take(env, search_options_from_js(info[2]));
  if (!info[3].IsFunction()) throw_conversion(env, ConversionError{napi_function_expected, ""});
  auto holder = std::make_shared<TsfnHolder>(env, info[3].As<Napi::Function>(), "queryWithCallback", true);
  varno::StreamDelivery deliver = [holder](varno::StreamedMatch record) {
    auto* owned = new varno::StreamedMatch(std::move(record));
    const napi_status status =
        holder->call(owned, [](Napi::Env env, Napi::Function callback, varno::StreamedMatch* data) {
          std::unique_ptr<varno::StreamedMatch> record(data);
          if (env == nullptr) return;
          callback.Call({env.Null(), stream_record_to_js(env, *record)});
        });
    if (status == napi_ok) return true;
    delete owned;
    return false;
  };
  auto service = state_->service;
  using Result = std::optional<bool>;
  return run_async<Result>(
      env, info.This().As<Napi::Object>(),
      [service, path = std::move(path), pattern = std::move(pattern), options = std::move(options),
       deliver = std::move(deliver)]() mutable -> std::expected<Result, std::string> {
        return service->query_with_callback(path, pattern, options, std::move(deliver));
      },
      [](Napi::Env env, Result& result) { return limit_hit_to_js(env, result); });
}

Napi::Value GrepClient::take_last_unsupported_reason(const Napi::CallbackInfo& info) {
  auto reason = state_->service->last_unsupported_reason().take();
  if (!reason) return info.Env().Null();
  return Napi::String::New(info.Env(), *reason);
}

Napi::Value GrepClient::warmup(const Napi::CallbackInfo& info) {
  take(info.Env(), optional_string_list_from_js(info[0]));  // accepted, not used
  state_->service->warmup();
  return info.Env().Undefined();
}

}  // namespace workspace_native::grep
