#include "napi_bridge/promise.hpp"

namespace napi_bridge::detail {

NativeError panic_error(std::exception_ptr e) {
  base::PanicReport report = base::describe_exception(e);
  LOG_ERROR("napi_bridge::promise", "asynchronous body panicked", {"panic", report.text});
  return NativeError::generic(report.fixed ? report.text : std::string("Panic in async function"));
}

NativeError join_error(const base::rt::JoinError& error) {
  if (error.kind == base::rt::JoinError::Kind::Panic) {
    LOG_ERROR("napi_bridge::promise", "blocking job panicked", {"panic", error.text});
    if (error.fixed) return NativeError::generic(error.text);
    return NativeError::generic("Panic in async function");
  }
  return NativeError::generic(error.message());
}

}  // namespace napi_bridge::detail
