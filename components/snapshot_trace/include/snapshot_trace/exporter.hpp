// Span exporters: `SpanExporter` is what the batch processor hands finished
// spans to; `OtlpHttpExporter` posts them as one OTLP/HTTP protobuf request
// per batch through a caller-supplied `HttpClient`.
//
// Settings (`resolve_otlp_settings`), in order of precedence:
//   endpoint  the configured one when non-empty (it must be a valid http or
//             https URL); else OTEL_EXPORTER_OTLP_TRACES_ENDPOINT unchanged;
//             else OTEL_EXPORTER_OTLP_ENDPOINT + "v1/traces" (with a "/"
//             between unless it ends in one); an invalid environment value is
//             ignored; else "http://localhost:4318/v1/traces".
//   compression  none: OTEL_EXPORTER_OTLP_TRACES_COMPRESSION or
//             OTEL_EXPORTER_OTLP_COMPRESSION set to anything fails the build.
//   timeout   OTEL_EXPORTER_OTLP_TRACES_TIMEOUT, else OTEL_EXPORTER_OTLP_TIMEOUT
//             (milliseconds), else 10 s.
//   headers   the configured ones, the user agent, then the entries of
//             OTEL_EXPORTER_OTLP_TRACES_HEADERS (else OTEL_EXPORTER_OTLP_HEADERS)
//             replacing same-named ones, then the content type.
//
// Thread safety: `export_spans` is called by one thread at a time (the batch
// processor's); `cancel` from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "snapshot_trace/http_client.hpp"
#include "snapshot_trace/settings.hpp"
#include "snapshot_trace/span_record.hpp"
#include "snapshot_trace/trace_error.hpp"

namespace snapshot_trace {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Called once by the provider before the first export.
  virtual void set_resource(const Resource& resource) = 0;
  // Sends one batch, waiting at most `timeout`.
  virtual std::expected<void, TraceError> export_spans(std::span<const SpanRecord> spans,
                                                       std::chrono::milliseconds timeout) = 0;
  // Ends an export in flight and refuses later ones, at once.
  virtual void cancel() = 0;
};

inline constexpr std::string_view kDefaultTracesEndpoint = "http://localhost:4318/v1/traces";
inline constexpr std::string_view kProtobufContentType = "application/x-protobuf";

struct OtlpSettings {
  std::string endpoint;
  HeaderMap headers;
  std::chrono::milliseconds timeout{10000};
};

std::expected<OtlpSettings, TraceError> resolve_otlp_settings(std::string_view configured_endpoint,
                                                              HeaderMap configured_headers, const EnvLookup& env);

// Whether `uri` is an absolute http or https URL with a host; the reason when
// it is not.
std::expected<void, std::string> check_endpoint(std::string_view uri);

class OtlpHttpExporter final : public SpanExporter {
 public:
  OtlpHttpExporter(OtlpSettings settings, std::unique_ptr<HttpClient> client)
      : settings_(std::move(settings)), client_(std::move(client)) {}

  const OtlpSettings& settings() const { return settings_; }

  void set_resource(const Resource& resource) override { resource_ = resource; }
  // A transport failure or a non-2xx answer is an `Export` error, retryable
  // for a failed connection and for 429 and 503 (with the Retry-After these
  // carry). The request waits the shorter of `timeout` and the configured
  // timeout.
  std::expected<void, TraceError> export_spans(std::span<const SpanRecord> spans,
                                               std::chrono::milliseconds timeout) override;
  void cancel() override { client_->cancel(); }

 private:
  OtlpSettings settings_;
  std::unique_ptr<HttpClient> client_;
  Resource resource_;
};

}  // namespace snapshot_trace
