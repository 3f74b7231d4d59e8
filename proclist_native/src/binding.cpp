// Node-API face of proclist_native: converts the caller's root pids, runs the
// /proc scan on a Node-API worker thread and turns its results into arrays.
// Everything here runs on the JavaScript thread except
// ProclistScanWorker::Execute, which touches only the worker's own lists.
#include <napi.h>

#include <unistd.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scan.hpp"

namespace {

constexpr const char* kUnknownError = "proclist_native_scan_async: unknown error";

Napi::String utf8(Napi::Env env, const std::string& bytes) {
  // Invalid UTF-8 read from a process is replaced by the engine's decoder.
  return Napi::String::New(env, bytes.data(), bytes.size());
}

Napi::Number number(Napi::Env env, std::uint64_t value) {
  return Napi::Number::New(env, static_cast<double>(value));
}

// [pid, ppid, name, extensionId, cpuTimeMs, rssMB, args, conversationId, requestId]
Napi::Array toTuple(Napi::Env env, const proclist::ProcessInfo& info) {
  Napi::Array args = Napi::Array::New(env, info.args.size());
  for (std::size_t i = 0; i < info.args.size(); ++i) {
    args.Set(static_cast<std::uint32_t>(i), utf8(env, info.args[i]));
  }
  Napi::Array tuple = Napi::Array::New(env, 9);
  tuple.Set(0u, Napi::Number::New(env, info.pid));
  tuple.Set(1u, Napi::Number::New(env, info.ppid));
  tuple.Set(2u, utf8(env, info.name));
  tuple.Set(3u, utf8(env, info.extensionId));
  tuple.Set(4u, number(env, info.cpuTimeMs));
  tuple.Set(5u, number(env, info.rssMB));
  tuple.Set(6u, args);
  tuple.Set(7u, utf8(env, info.conversationId));
  tuple.Set(8u, utf8(env, info.requestId));
  return tuple;
}

// An Error with `code` "GenericFailure", made with plain Node-API calls so
// that a failing step reports a status instead of throwing.
napi_value genericError(napi_env env, const std::string& message) {
  napi_value code = nullptr, text = nullptr, error = nullptr;
  if (napi_create_string_utf8(env, "GenericFailure", NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok ||
      napi_create_error(env, code, text, &error) != napi_ok) {
    return nullptr;
  }
  return error;
}

// Leaves no JavaScript exception behind a failed step.
void clearPendingException(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

class ProclistScanWorker final : public Napi::AsyncWorker {
 public:
  ProclistScanWorker(Napi::Env env, napi_deferred deferred) : Napi::AsyncWorker(env, "generic"), deferred_(deferred) {}

  void setRoots(std::vector<std::int32_t> roots) { roots_ = std::move(roots); }

 protected:
  void Execute() override {
    try {
      results_ = proclist::scanProcessTrees(proclist::LinuxProcScanner(), roots_);
    } catch (const std::exception& e) {
      failure_ = e.what();
    } catch (...) {
      failure_ = kUnknownError;
    }
  }

  // Replaces the wrapper's completion, which settles through throwing calls:
  // when the worker thread that owns the environment is ending, those throw
  // out of the host's callback and abort the process. Here every step reports
  // a status, and a result whose environment is going is dropped.
  void OnWorkComplete(Napi::Env env, napi_status status) override {
    if (status != napi_cancelled) settle(env);
    Destroy();
  }

 private:
  void settle(napi_env env) noexcept {
    napi_handle_scope scope = nullptr;
    if (napi_open_handle_scope(env, &scope) != napi_ok) return;
    napi_value value = nullptr;
    bool resolve = false;
    if (failure_) {
      value = genericError(env, *failure_);
    } else {
      try {
        Napi::Array list = Napi::Array::New(env, results_.size());
        for (std::size_t i = 0; i < results_.size(); ++i) {
          list.Set(static_cast<std::uint32_t>(i), toTuple(env, results_[i]));
        }
        value = list;
        resolve = true;
      } catch (const Napi::Error& error) {
        clearPendingException(env);
        value = genericError(env, error.Message());
      } catch (const std::exception& e) {
        clearPendingException(env);
        value = genericError(env, e.what());
      } catch (...) {
        clearPendingException(env);
        value = genericError(env, kUnknownError);
      }
    }
    bool settled = value != nullptr && (resolve ? napi_resolve_deferred(env, deferred_, value)
                                                : napi_reject_deferred(env, deferred_, value)) == napi_ok;
    if (!settled) clearPendingException(env);
    napi_close_handle_scope(env, scope);
  }

  std::vector<std::int32_t> roots_;
  napi_deferred deferred_;
  std::optional<std::string> failure_;
  std::vector<proclist::ProcessInfo> results_;
};

// proclist_native_scan_async([roots]) -> Promise<tuple[]>
Napi::Value proclistNativeScanAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, &promise), Napi::Value());
  auto worker = std::make_unique<ProclistScanWorker>(env, deferred);

  // Unusable elements are ignored rather than rejected; with no usable root
  // the scan starts at this process.
  proclist::RootSelection selection;
  if (info.Length() > 0 && info[0].IsArray()) {
    const auto elements = info[0].As<Napi::Array>();
    const std::uint32_t length = elements.Length();
    for (std::uint32_t i = 0; i < length && selection.wantsMore(); ++i) {
      const Napi::Value element = elements.Get(i);
      selection.offer(element.IsNumber() ? element.As<Napi::Number>().DoubleValue()
                                         : std::numeric_limits<double>::quiet_NaN());
    }
  }
  worker->setRoots(std::move(selection).finish(static_cast<std::int32_t>(::getpid())));

  worker->Queue();
  worker.release();  // deleted by the worker machinery once it has completed
  return Napi::Value(env, promise);
}

// proclist_native_system_memory() -> {totalBytes, availableBytes[, pressureLevel]} | null
Napi::Value proclistNativeSystemMemory(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  proclist::SystemMemoryInfo memory;
  if (!proclist::getSystemMemoryInfo(memory)) return env.Null();
  Napi::Object result = Napi::Object::New(env);
  result.Set("totalBytes", number(env, memory.totalBytes));
  result.Set("availableBytes", number(env, memory.availableBytes));
  if (memory.hasPressureLevel) result.Set("pressureLevel", Napi::Number::New(env, memory.pressureLevel));
  return result;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("proclist_native_scan_async",
              Napi::Function::New(env, proclistNativeScanAsync, "proclist_native_scan_async"));
  exports.Set("proclist_native_system_memory",
              Napi::Function::New(env, proclistNativeSystemMemory, "proclist_native_system_memory"));
  return exports;
}

}  // namespace

NODE_API_MODULE(proclist_native, Init)
