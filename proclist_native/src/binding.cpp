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

void rejectWith(Napi::Promise::Deferred& deferred, const Napi::Error& error) {
  Napi::Object value = error.Value();
  value.Set("code", "GenericFailure");
  deferred.Reject(value);
}

class ProclistScanWorker final : public Napi::AsyncWorker {
 public:
  explicit ProclistScanWorker(Napi::Env env)
      : Napi::AsyncWorker(env, "generic"), deferred_(Napi::Promise::Deferred::New(env)) {}

  void setRoots(std::vector<std::int32_t> roots) { roots_ = std::move(roots); }
  Napi::Promise promise() const { return deferred_.Promise(); }

 protected:
  void Execute() override {
    try {
      results_ = proclist::scanProcessTrees(proclist::LinuxProcScanner(), roots_);
    } catch (const std::exception& e) {
      SetError(e.what());
    } catch (...) {
      SetError(kUnknownError);
    }
  }

  void OnOK() override {
    Napi::Env env = Env();
    try {
      Napi::Array list = Napi::Array::New(env, results_.size());
      for (std::size_t i = 0; i < results_.size(); ++i) {
        list.Set(static_cast<std::uint32_t>(i), toTuple(env, results_[i]));
      }
      deferred_.Resolve(list);
    } catch (const Napi::Error& error) {
      rejectWith(deferred_, error);
    } catch (const std::exception& e) {
      // Only Napi::Error is turned into a JavaScript exception by the worker
      // machinery; anything else would unwind into the host.
      rejectWith(deferred_, Napi::Error::New(env, e.what()));
    }
  }

  void OnError(const Napi::Error& error) override { rejectWith(deferred_, error); }

 private:
  std::vector<std::int32_t> roots_;
  Napi::Promise::Deferred deferred_;
  std::vector<proclist::ProcessInfo> results_;
};

// proclist_native_scan_async([roots]) -> Promise<tuple[]>
Napi::Value proclistNativeScanAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto worker = std::make_unique<ProclistScanWorker>(env);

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

  Napi::Promise promise = worker->promise();
  worker->Queue();
  worker.release();  // deleted by the worker machinery once it has completed
  return promise;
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
