#include "git_history_session.hpp"

#include "git_history_session_convert.hpp"
#include "history_session/upload_cycle.hpp"
#include "napi_bridge/fields.hpp"
#include "napi_bridge/frame.hpp"
#include "napi_bridge/member.hpp"
#include "napi_bridge/promise.hpp"
#include "napi_bridge/runtime_slot.hpp"
#include "snapshot_results_convert.hpp"

namespace workspace_native::history {
namespace {

using history_session::CycleResult;
using history_session::HistorySession;
using napi_bridge::NativeError;
using Call = napi_bridge::CallFrame;
using napi_bridge::Outcome;

constexpr const char* kClassName = "GitHistorySession";

// Sessions' clients and their cycles keep to a runtime of their own beside
// the module's (history_session::cycle_runtime_options).
napi_bridge::CompanionRuntime& cycle_runtime() {
  static auto* companion = new napi_bridge::CompanionRuntime([]() -> std::shared_ptr<base::rt::Runtime> {
    auto rt = base::rt::Runtime::build(history_session::cycle_runtime_options());
    return rt ? *rt : nullptr;
  });
  return *companion;
}

template <typename Body>
napi_value instance_member(napi_env env, napi_callback_info info, std::size_t count, Body body) {
  return napi_bridge::instance_member<GitHistorySessionObject>(
      env, info, count, kClassName,
      [&](Call& call, GitHistorySessionObject& object) -> Outcome<napi_value> { return body(call, *object.session); });
}

NativeError session_error(const history_session::SessionError& error) { return NativeError::generic(error.message()); }

napi_value js_constructor(napi_env env, napi_callback_info info) {
  return napi_bridge::member(env, info, 1, [&](Call& call) -> Outcome<napi_value> {
    auto options = history_session_options_from_js(env, call.args[0]);
    if (!options) return std::unexpected(options.error());
    auto runtime = cycle_runtime().get();
    if (!runtime) return std::unexpected(NativeError::generic("failed to build the history runtime"));
    auto session = HistorySession::open(std::move(*options), std::move(runtime));
    if (!session) return std::unexpected(session_error(session.error()));
    auto wrapped = napi_bridge::wrap(env, call.self, std::make_unique<GitHistorySessionObject>(std::move(*session)));
    if (!wrapped) return std::unexpected(wrapped.error());
    return call.self;
  });
}

napi_value js_dispose(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 0, [&](Call&, HistorySession& session) -> Outcome<napi_value> {
    session.dispose();
    return napi_bridge::undefined_value(env);
  });
}

napi_value js_run_cycle(napi_env env, napi_callback_info info) {
  return napi_bridge::instance_member<GitHistorySessionObject>(
      env, info, 2, kClassName, [&](Call& call, GitHistorySessionObject& object) -> Outcome<napi_value> {
        auto codebase = napi_bridge::to_string_value(env, call.args[0]);
        if (!codebase) return std::unexpected(codebase.error());
        auto repo = napi_bridge::to_string_value(env, call.args[1]);
        if (!repo) return std::unexpected(repo.error());
        auto body = [session = object.session, codebase = std::move(*codebase),
                     repo = std::move(*repo)]() mutable -> base::rt::Task<Outcome<CycleResult>> {
          auto cycle = history_session::run_cycle(std::move(session), std::move(codebase), std::move(repo));
          auto result = co_await std::move(cycle);
          if (!result) co_return std::unexpected(NativeError::generic(std::move(result.error())));
          co_return std::move(*result);
        };
        base::rt::JobLane::Enter lane(object.jobs.get());
        return napi_bridge::spawn_async_on<CycleResult>(cycle_runtime().get(), env, {call.self}, std::move(body),
                                                        &snapshot::history_cycle_result_to_js);
      });
}

napi_value js_set_auth_token(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, HistorySession& session) -> Outcome<napi_value> {
    auto token = napi_bridge::to_string_value(env, call.args[0]);
    if (!token) return std::unexpected(token.error());
    session.set_auth_token(*token);
    return napi_bridge::undefined_value(env);
  });
}

napi_value js_set_request_headers(napi_env env, napi_callback_info info) {
  return instance_member(env, info, 1, [&](Call& call, HistorySession& session) -> Outcome<napi_value> {
    auto pairs = request_headers_from_js(env, call.args[0]);
    if (!pairs) return std::unexpected(pairs.error());
    auto headers = history_session::header_map_from(*pairs);
    if (!headers) return std::unexpected(session_error(headers.error()));
    if (auto set = session.set_request_headers(std::move(*headers)); !set)
      return std::unexpected(session_error(set.error()));
    return napi_bridge::undefined_value(env);
  });
}

}  // namespace

napi_bridge::ClassRecord git_history_session_class() {
  return napi_bridge::ClassRecord{kClassName,
                                  {
                                      napi_bridge::PropertyRecord{"constructor", &js_constructor, napi_default, true},
                                      napi_bridge::PropertyRecord{"dispose", &js_dispose},
                                      napi_bridge::PropertyRecord{"runCycle", &js_run_cycle},
                                      napi_bridge::PropertyRecord{"setAuthToken", &js_set_auth_token},
                                      napi_bridge::PropertyRecord{"setRequestHeaders", &js_set_request_headers},
                                  }};
}

}  // namespace workspace_native::history
