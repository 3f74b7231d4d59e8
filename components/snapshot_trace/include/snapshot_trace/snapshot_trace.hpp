// Trace export of a snapshot client: its spans, sampled, batched and posted to
// an OpenTelemetry collector over OTLP/HTTP, only while the host has given a
// token. Nothing here is process-wide: each client has its own provider,
// bridge and token cell.
//
// Header map:
//   snapshot_trace.hpp  this file: the client's set-up and shut-down
//   bridge.hpp          facade spans and events -> exported spans
//   provider.hpp        tracer provider, tracer, live spans, batch processor
//   sampler.hpp         the sampler interface and `SnapshotSampler`
//   exporter.hpp        exporter interface, OTLP/HTTP exporter, its settings
//   retry.hpp           when a batch the collector could not take is sent again
//   otlp_encode.hpp     the protobuf request body
//   http_client.hpp     HTTP transport (libcurl), token gate, token cell
//   settings.hpp        environment-driven SDK settings, default resource
//   span_context.hpp    trace and span ids, span context
//   span_record.hpp     attributes, events, links, status, finished spans
//   trace_error.hpp     the component's error
//
// Data flow: the client's dispatcher hands facade spans to the `TraceBridge`
// on the producing thread -> `SnapshotSampler` decides -> a sampled span,
// when closed, waits in the provider's bounded queue -> the export thread
// encodes a batch and posts it through `DynamicAuthHttpClient`, which answers
// locally with 200 (nothing sent) while the token cell holds no token, and
// otherwise adds "Bearer <token>" and sends through libcurl. A batch answered
// 429 or 503, or whose connection failed, is sent again after a wait (at
// most five times); other failures, and the last retry's, are logged (never
// the token) and the batch is dropped.
//
// Use by the snapshot client:
//   constructor  auto tracing = init_snapshot_tracing(config, report_error);
//                with a value: put `tracing->bridge` into the client's
//                dispatcher (forward `on_span_new`, `on_span_record`,
//                `on_event`, `on_span_close` for the spans it owns), keep
//                `tracing->provider` in a `TracerProviderSlot` and
//                `tracing->token` as the client's token cell. When the
//                client cannot be built after all, dropping `tracing` stops
//                its export at once.
//   token update `token->store(value)` (std::nullopt for null/undefined).
//   close        co_await shut_down_snapshot_tracing(runtime, slot, token).
//
// Thread safety: `init_snapshot_tracing` may run on any thread; the token cell
// is read lock-free and replaced atomically from any thread; the slot is a
// mutex held only to take the provider out.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/poison_mutex.hpp"
#include "base/runtime.hpp"
#include "snapshot_trace/bridge.hpp"
#include "snapshot_trace/http_client.hpp"
#include "snapshot_trace/provider.hpp"
#include "snapshot_trace/settings.hpp"

namespace snapshot_trace {

// The host's `otlpConfig`.
struct OtlpConfig {
  std::string traces_endpoint;  // empty: from the environment, else the local default
  bool privacy_mode = false;
};

inline constexpr std::string_view kServiceName = "codebase-snapshot-client";
inline constexpr std::string_view kClientVersion = "snapvault";
inline constexpr double kSnapshotRatio = 0.01;
inline constexpr std::chrono::seconds kShutdownDeadline{2};

struct SnapshotTracing {
  std::shared_ptr<TracerProvider> provider;
  std::shared_ptr<TraceBridge> bridge;
  std::shared_ptr<TokenCell> token;  // empty at first
};

// Sets up export: headers `x-dorvil-privacy-mode` ("true"/"false") and
// `x-dorvil-client-version`, the OTLP exporter over `DynamicAuthHttpClient`,
// the resource (`service.name` = "codebase-snapshot-client" over whatever the
// environment says), `SnapshotSampler` at 1 %, the batch processor and its
// thread, and the bridge on the tracer "codebase-snapshot-client". On failure
// it hands `report_error` one text, "[OTLP] Failed to build provider: " and the
// cause, and returns nothing; the client then runs without export.
std::optional<SnapshotTracing> init_snapshot_tracing(const OtlpConfig& config,
                                                     const std::function<void(std::string)>& report_error,
                                                     const EnvLookup& env = process_env);

using TracerProviderSlot = base::PoisonMutex<std::shared_ptr<TracerProvider>>;

// The trace part of the client's `close`, on a runtime task: takes the
// provider out of `slot` and shuts it down on the blocking pool within 2 s,
// waiting for that task no longer than the same deadline; then empties
// `token` (a shut-down still running sends nothing more). Logs under
// "workspace_native::snapshot". Fails only when the blocking task itself
// failed: "tracer shutdown task failed: ...". `slot` must outlive the call.
base::rt::Task<std::expected<void, std::string>> shut_down_snapshot_tracing(base::rt::Runtime& runtime,
                                                                          TracerProviderSlot& slot,
                                                                          std::shared_ptr<TokenCell> token);

}  // namespace snapshot_trace
