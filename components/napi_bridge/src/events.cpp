#include "napi_bridge/events.hpp"

#include "base/metrics.hpp"
#include "napi_bridge/fields.hpp"

namespace napi_bridge {

std::expected<Events, NativeError> Events::from_js(napi_env env, napi_value value) {
  Events events;
  auto required = [&](std::string_view name, Callback& out) -> std::optional<NativeError> {
    auto field = read_optional_function_field(env, value, name);
    if (!field) return on_field(field.error(), "Events", name);
    if (!field->has_value()) return missing_field(name);
    out = std::move(**field);
    return std::nullopt;
  };
  auto optional = [&](std::string_view name, std::optional<Callback>& out) -> std::optional<NativeError> {
    auto field = read_optional_function_field(env, value, name);
    if (!field) return on_field(field.error(), "Events", name);
    out = std::move(*field);
    return std::nullopt;
  };
  if (auto e = required("info", events.info_)) return std::unexpected(*e);
  if (auto e = required("error", events.error_)) return std::unexpected(*e);
  if (auto e = optional("trace", events.trace_)) return std::unexpected(*e);
  if (auto e = optional("metrics", events.metrics_)) return std::unexpected(*e);
  if (auto e = optional("varnoctlInvocation", events.varnoctl_invocation_)) return std::unexpected(*e);
  return events;
}

void Events::info(std::string message) { info_.call(std::move(message)); }
void Events::error(std::string message) { error_.call(std::move(message)); }
void Events::trace(std::string message) {
  if (trace_) trace_->call(std::move(message));
}
void Events::varnoctl_invocation(base::VarnoctlInvocationOutcome outcome) {
  if (varnoctl_invocation_) varnoctl_invocation_->call(std::string(base::outcome_name(outcome)));
}

bool Events::install_metrics_recorder() const {
  if (!metrics_) return false;
  if (base::metrics::global_recorder()) return false;
  auto send = std::make_shared<base::metrics::JsonRecorder::Send>(
      [cb = *metrics_](std::string record) { cb.call(std::move(record)); });
  return base::metrics::set_global_recorder(std::make_shared<base::metrics::JsonRecorder>(std::move(send)));
}

void Events::route_log(base::log::Level level, std::string_view message) const {
  if (message.empty()) return;
  switch (level) {
    case base::log::Level::Trace:
    case base::log::Level::Debug:
      if (trace_) trace_->call(std::string(message));
      return;
    case base::log::Level::Info:
      info_.call(std::string(message));
      return;
    case base::log::Level::Warn:
    case base::log::Level::Error:
      error_.call(std::string(message));
      return;
  }
}

}  // namespace napi_bridge
