#include "napi_bridge/promise.hpp"

namespace napi_bridge::detail {

NativeError panic_error(std::exception_ptr e) {
  base::PanicReport report = base::describe_exception(e);
  LOG_ERROR("napi_bridge::promise", "asynchronous body panicked", {"panic", report.text});
  return NativeError::generic(report.fixed ? report.text : std::string("Panic in async function"));
}

}  // namespace napi_bridge::detail
