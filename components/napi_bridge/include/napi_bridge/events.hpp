// The host's `Events` callbacks object and what native code does with it.
//
// `Events` holds five callbacks: info and error (required), trace, metrics and
// varnoctlInvocation (optional). It implements base::EventSink for the search
// side; copies share the callback handles, which are released when the last
// copy goes. Calls never block and a call the host refuses is dropped.
//
// Thread safety: `from_js` runs on the JavaScript thread; everything else on
// any thread.
#pragma once

#include <node_api.h>

#include <expected>
#include <optional>
#include <string>

#include "base/event_sink.hpp"
#include "base/log.hpp"
#include "napi_bridge/native_error.hpp"
#include "napi_bridge/tsfn.hpp"

namespace napi_bridge {

class Events final : public base::EventSink {
 public:
  // Reads info, error, trace, metrics, varnoctlInvocation in that order and
  // stops at the first failure ("Missing field `info`", "... on Events.trace").
  static std::expected<Events, NativeError> from_js(napi_env env, napi_value value);

  void info(std::string message) override;
  void error(std::string message) override;
  void trace(std::string message) override;
  void varnoctl_invocation(base::VarnoctlInvocationOutcome outcome) override;

  bool has_metrics() const { return metrics_.has_value(); }

  // Installs the process-wide metrics recorder on the metrics callback when
  // there is one and no recorder is installed yet; true when installed.
  bool install_metrics_recorder() const;

  // Routing of a per-client log layer: trace/debug to trace (when present),
  // info to info, warn/error to error; an empty message is not sent.
  void route_log(base::log::Level level, std::string_view message) const;

 private:
  Callback info_;
  Callback error_;
  std::optional<Callback> trace_;
  std::optional<Callback> metrics_;
  std::optional<Callback> varnoctl_invocation_;
};

}  // namespace napi_bridge
