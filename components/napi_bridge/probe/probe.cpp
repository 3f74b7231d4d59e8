// Test and benchmark entry points over the Node-API layer.
#include <node_api.h>

#include <cmath>
#include <thread>

#include "base/metrics.hpp"
#include "base/runtime.hpp"
#include "napi_bridge/byte_results.hpp"
#include "napi_bridge/events.hpp"
#include "napi_bridge/frame.hpp"
#include "napi_bridge/fields.hpp"
#include "napi_bridge/promise.hpp"
#include "napi_bridge/registry.hpp"
#include "napi_bridge/runtime_slot.hpp"

using namespace napi_bridge;

namespace {

std::shared_ptr<base::rt::Runtime> build_probe_runtime() {
  base::rt::Runtime::Options o;
  o.worker_threads = 2;
  o.max_blocking_threads = 2;
  o.thread_name = "probe-rt";
  return base::rt::Runtime::build(o).value();
}

__attribute__((constructor)) void probe_init() { set_runtime(build_probe_runtime(), &build_probe_runtime); }

std::vector<napi_value> args(napi_env env, napi_callback_info info, std::size_t n, napi_value* self = nullptr) {
  std::vector<napi_value> argv(n, nullptr);
  std::size_t argc = n;
  napi_get_cb_info(env, info, &argc, argv.data(), self, nullptr);
  return argv;
}

napi_value undefined(napi_env env) {
  napi_value u = nullptr;
  napi_get_undefined(env, &u);
  return u;
}

// eventsReport(events, ops): converts `events`, then replays `ops` ([kind,
// value] pairs) from another thread through the EventSink interface.
napi_value events_report(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 2);
  auto events = Events::from_js(env, argv[0]);
  if (!events) {
    throw_error(env, events.error());
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> ops;
  std::uint32_t length = 0;
  napi_get_array_length(env, argv[1], &length);
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value pair = nullptr, kind = nullptr, value = nullptr;
    napi_get_element(env, argv[1], i, &pair);
    napi_get_element(env, pair, 0, &kind);
    napi_get_element(env, pair, 1, &value);
    ops.emplace_back(to_string_value(env, kind).value(), to_string_value(env, value).value());
  }
  std::thread([sink = std::make_shared<Events>(std::move(*events)), ops = std::move(ops)] {
    base::EventSink& s = *sink;
    for (const auto& [kind, value] : ops) {
      if (kind == "info") s.info(value);
      else if (kind == "error") s.error(value);
      else if (kind == "trace") s.trace(value);
      else if (kind == "varnoctl") s.varnoctl_invocation(static_cast<base::VarnoctlInvocationOutcome>(std::stoi(value)));
      else if (kind == "log") sink->route_log(static_cast<base::log::Level>(std::stoi(value.substr(0, 1))), value.substr(1));
    }
  }).detach();
  return undefined(env);
}

// installMetrics(events): true when this call installed the recorder.
napi_value install_metrics(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  auto events = Events::from_js(env, argv[0]);
  if (!events) {
    throw_error(env, events.error());
    return nullptr;
  }
  napi_value result = nullptr;
  napi_get_boolean(env, events->install_metrics_recorder(), &result);
  return result;
}

// emitMetrics(): a fixed sequence of updates from another thread.
napi_value emit_metrics(napi_env env, napi_callback_info) {
  std::thread([] {
    using namespace base::metrics;
    counter("codebase_snapshot.client.test", {{"outcome", "ok"}, {"lane", "scan"}}).increment(3);
    gauge("g").decrement(2);
    gauge("g").set(2);
    gauge("g").increment(2);
    histogram("h").record(std::nan(""));
    histogram("h").record_many(1.5, 0);
    histogram("h").record_many(1.5, 2);
    counter("c").absolute(7);
  }).join();
  return undefined(env);
}

// asyncValue(mode, text, self?): a promise settled by a body on the runtime.
napi_value async_value(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 3);
  std::string mode = to_string_value(env, argv[0]).value();
  std::string text = to_string_value(env, argv[1]).value();
  napi_valuetype self_type = napi_undefined;
  napi_typeof(env, argv[2], &self_type);
  napi_value self = self_type == napi_object ? argv[2] : nullptr;
  Converter<std::string> convert = [](napi_env e, std::string v) -> std::expected<napi_value, NativeError> {
    if (v == "converter throws") throw std::runtime_error(v);
    napi_value out = nullptr;
    napi_status s = napi_create_string_utf8(e, v.data(), v.size(), &out);
    if (s != napi_ok) return std::unexpected(NativeError::from_status(s, "Failed to create string"));
    return out;
  };
  return spawn_async<std::string>(
      env, self,
      [mode, text]() -> base::rt::Task<std::expected<std::string, NativeError>> {
        co_await base::rt::sleep(std::chrono::milliseconds(1));
        if (mode == "error") co_return std::unexpected(NativeError::generic(text));
        if (mode == "panic-fixed") base::panic("the index lock was poisoned");
        if (mode == "panic-formatted") base::panic_formatted("bad state: " + text);
        if (mode == "throw") throw std::runtime_error(text);
        if (mode == "blocking") {
          auto h = base::rt::Runtime::current()->spawn_blocking([text] { return text + " from the pool"; });
          auto r = co_await h.join();
          co_return r.value();
        }
        co_return text;
      },
      convert);
}

// asyncBytes(n): a Buffer of n bytes (byte i = i % 251) made by a body.
napi_value async_bytes(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  std::uint32_t n = to_u32(env, argv[0]).value();
  return spawn_async<std::vector<std::uint8_t>>(
      env, nullptr,
      [n]() -> base::rt::Task<std::expected<std::vector<std::uint8_t>, NativeError>> {
        std::vector<std::uint8_t> bytes(n);
        for (std::uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
        co_return bytes;
      },
      &bytes_to_buffer);
}

// asyncFloats(n): a Float32Array of n floats (element i = i / 4) made by a body.
napi_value async_floats(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  std::uint32_t n = to_u32(env, argv[0]).value();
  return spawn_async<std::vector<float>>(
      env, nullptr,
      [n]() -> base::rt::Task<std::expected<std::vector<float>, NativeError>> {
        std::vector<float> floats(n);
        for (std::uint32_t i = 0; i < n; ++i) floats[i] = static_cast<float>(i) / 4;
        co_return floats;
      },
      &floats_to_float32_array);
}

// asyncRejectThrown(fn): calls fn now; what it throws rejects the promise of
// a body that fails later on the runtime.
napi_value async_reject_thrown(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  napi_value undefined_value = undefined(env), ignored = nullptr, thrown = nullptr;
  napi_call_function(env, undefined_value, argv[0], 0, nullptr, &ignored);
  napi_get_and_clear_last_exception(env, &thrown);
  NativeError error = NativeError::from_thrown(env, thrown, "the callback threw a value that is not an Error");
  Converter<std::string> convert = [](napi_env, std::string) -> std::expected<napi_value, NativeError> {
    return std::unexpected(NativeError::generic("never resolved"));
  };
  return spawn_async<std::string>(
      env, nullptr,
      [error]() -> base::rt::Task<std::expected<std::string, NativeError>> {
        co_await base::rt::sleep(std::chrono::milliseconds(1));
        co_return std::unexpected(error);
      },
      convert);
}

// callbackFlood(fn, n): calls `fn` n times from another thread, then once
// more with "done".
napi_value callback_flood(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 2);
  auto cb = Callback::from_js(env, argv[0]);
  if (!cb) {
    throw_error(env, cb.error());
    return nullptr;
  }
  std::uint32_t n = to_u32(env, argv[1]).value();
  std::thread([cb = std::move(*cb), n] {
    for (std::uint32_t i = 0; i < n; ++i) cb.call("x");
    cb.call("done");
  }).detach();
  return undefined(env);
}

// delayedCall(fn, ms): keeps a callback on another thread and calls it later,
// whether or not the environment still exists.
napi_value delayed_call(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 2);
  auto cb = Callback::from_js(env, argv[0]);
  if (!cb) {
    throw_error(env, cb.error());
    return nullptr;
  }
  std::uint32_t ms = to_u32(env, argv[1]).value();
  std::thread([cb = std::move(*cb), ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    cb.call("late");
  }).detach();
  return undefined(env);
}

// stringList(value): the list conversion of the call frame.
napi_value string_list(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  return run_sync(env, [&]() -> std::expected<napi_value, NativeError> {
    auto list = to_list(env, argv[0], to_string_value);
    if (!list) return std::unexpected(list.error());
    napi_value out = nullptr;
    napi_create_uint32(env, static_cast<std::uint32_t>(list->size()), &out);
    return out;
  });
}

// syncPanic(): a broken invariant inside a synchronous member.
napi_value sync_panic(napi_env env, napi_callback_info) {
  return run_sync(env, []() -> std::expected<napi_value, NativeError> { base::panic("sync invariant broken"); });
}

napi_value function_export(napi_env env, napi_callback cb) {
  napi_value f = nullptr;
  napi_create_function(env, nullptr, 0, cb, nullptr, &f);
  return f;
}

}  // namespace

NAPI_MODULE_INIT() {
  attach_environment(env);
  ModuleTable table;
  auto fn = [](std::string name, napi_callback cb) {
    return ExportRecord{std::move(name), [cb](napi_env e) -> std::expected<napi_value, NativeError> {
                          return function_export(e, cb);
                        }};
  };
  table.exports.push_back(fn("eventsReport", &events_report));
  table.exports.push_back(fn("installMetrics", &install_metrics));
  table.exports.push_back(fn("emitMetrics", &emit_metrics));
  table.exports.push_back(fn("asyncValue", &async_value));
  table.exports.push_back(fn("asyncBytes", &async_bytes));
  table.exports.push_back(fn("asyncFloats", &async_floats));
  table.exports.push_back(fn("asyncRejectThrown", &async_reject_thrown));
  table.exports.push_back(fn("callbackFlood", &callback_flood));
  table.exports.push_back(fn("delayedCall", &delayed_call));
  table.exports.push_back(fn("stringList", &string_list));
  table.exports.push_back(fn("syncPanic", &sync_panic));
  return define_exports(env, exports, table);
}
