#include "snapshot_trace/snapshot_trace.hpp"

#include "base/duration.hpp"
#include "base/log.hpp"

namespace snapshot_trace {
namespace {

constexpr std::string_view kLogTarget = "workspace_native::snapshot";
constexpr std::string_view kBuildFailure = "[OTLP] Failed to build provider: ";
constexpr std::string_view kExporterFailure = "failed to create OTLP exporter: ";

}  // namespace

std::optional<SnapshotTracing> init_snapshot_tracing(const OtlpConfig& config,
                                                     const std::function<void(std::string)>& report_error,
                                                     const EnvLookup& env) {
  auto fail = [&](std::string cause) -> std::optional<SnapshotTracing> {
    if (report_error) report_error(std::string(kBuildFailure) + cause);
    return std::nullopt;
  };

  HeaderMap headers;
  headers.insert("x-dorvil-privacy-mode", config.privacy_mode ? "true" : "false");
  headers.insert("x-dorvil-client-version", std::string(kClientVersion));

  auto token = std::make_shared<TokenCell>(std::nullopt);
  auto inner = CurlHttpClient::create();
  if (!inner) return fail(std::string(kExporterFailure) + inner.error().message());
  auto client = std::make_unique<DynamicAuthHttpClient>(token, std::move(*inner));

  auto settings = resolve_otlp_settings(config.traces_endpoint, std::move(headers), env);
  if (!settings) return fail(std::string(kExporterFailure) + settings.error().message());
  auto exporter = std::make_unique<OtlpHttpExporter>(std::move(*settings), std::move(client));

  Resource resource = default_resource(env);
  set_attribute(resource, "service.name", std::string(kServiceName));

  // OTEL_TRACES_SAMPLER and OTEL_TRACES_SAMPLER_ARG are deliberately not read:
  // the snapshot sampler is the only one.
  ProviderConfig provider_config{std::make_unique<SnapshotSampler>(kSnapshotRatio), std::move(resource),
                                 span_limits_from_env(env), batch_settings_from_env(env), RetryPolicy{}};
  auto provider = TracerProvider::create(std::move(provider_config), std::move(exporter));
  if (!provider) return fail(provider.error().message());

  auto bridge = std::make_shared<TraceBridge>((*provider)->tracer(std::string(kServiceName)));
  return SnapshotTracing{std::move(*provider), std::move(bridge), std::move(token)};
}

base::rt::Task<std::expected<void, std::string>> shut_down_snapshot_tracing(base::rt::Runtime& runtime,
                                                                          TracerProviderSlot& slot,
                                                                          std::shared_ptr<TokenCell> token) {
  std::shared_ptr<TracerProvider> provider;
  if (auto guard = slot.lock(); !guard) {
    LOG_ERROR(kLogTarget, "CodebaseSnapshotClient failed to lock tracer provider for shutdown",
              {"error", guard.error().message()});
  } else {
    provider = std::move(**guard);
  }
  if (!provider) {
    if (token) token->store(std::nullopt);
    co_return std::expected<void, std::string>{};
  }

  auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  auto task = runtime.spawn_blocking([provider = std::move(provider), deadline]() mutable {
    auto start = std::chrono::steady_clock::now();
    auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - start);
    auto result = provider->shutdown(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (result) {
      LOG_INFO(kLogTarget, "CodebaseSnapshotClient tracer shutdown finished", {"elapsed_ms", elapsed_ms});
    } else {
      LOG_ERROR(kLogTarget, "CodebaseSnapshotClient tracer shutdown failed", {"elapsed_ms", elapsed_ms},
                {"error", result.error().message()});
    }
    // Dropping the provider here joins its export thread, which the failed
    // shut-down has already cancelled.
    provider.reset();
  });
  auto wait_left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
  auto wait = base::rt::timeout(wait_left, task.join());
  auto waited = co_await std::move(wait);
  if (token) token->store(std::nullopt);
  if (!waited) {
    LOG_WARN(kLogTarget, "CodebaseSnapshotClient tracer shutdown detached after local deadline",
             {"timeout", base::format_duration(kShutdownDeadline)});
    co_return std::expected<void, std::string>{};
  }
  if (!*waited) co_return std::unexpected("tracer shutdown task failed: " + waited->error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace snapshot_trace
