#include <algorithm>
#include <charconv>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "snapshot_trace/exporter.hpp"
#include "snapshot_trace/otlp_encode.hpp"
#include "snapshot_trace/retry.hpp"

namespace snapshot_trace {
namespace {

constexpr std::string_view kUserAgent = "dorvil-snapshot-trace/1.0";

std::optional<std::string> first_set(const EnvLookup& env, std::string_view specific, std::string_view general) {
  if (auto v = env(specific)) return v;
  return env(general);
}

std::optional<std::string> endpoint_from_env(const EnvLookup& env) {
  if (auto v = env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"); v && check_endpoint(*v)) return v;
  if (auto base = env("OTEL_EXPORTER_OTLP_ENDPOINT")) {
    std::string url = *base + (base->ends_with('/') ? "v1/traces" : "/v1/traces");
    if (check_endpoint(url)) return url;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> check_endpoint(std::string_view uri) {
  CURLU* url = curl_url();
  if (!url) return std::unexpected(std::string("out of memory"));
  std::string text(uri);
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, text.c_str(), 0);
  std::expected<void, std::string> out;
  if (rc != CURLUE_OK) {
    out = std::unexpected(std::string(curl_url_strerror(rc)));
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(url, CURLUPART_HOST, &host, 0);
    std::string_view s = scheme ? scheme : "";
    if (s != "http" && s != "https") out = std::unexpected(fmt::format("unsupported scheme '{}'", s));
    else if (!host || !*host) out = std::unexpected(std::string("no host"));
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(url);
  return out;
}

std::expected<OtlpSettings, TraceError> resolve_otlp_settings(std::string_view configured_endpoint,
                                                              HeaderMap configured_headers, const EnvLookup& env) {
  OtlpSettings s;
  if (!configured_endpoint.empty()) {
    if (auto ok = check_endpoint(configured_endpoint); !ok)
      return std::unexpected(
          TraceError{TraceError::Kind::InvalidEndpoint, fmt::format("'{}': {}", configured_endpoint, ok.error())});
    s.endpoint = std::string(configured_endpoint);
  } else {
    s.endpoint = endpoint_from_env(env).value_or(std::string(kDefaultTracesEndpoint));
  }

  if (auto c = first_set(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION"))
    return std::unexpected(TraceError{TraceError::Kind::UnsupportedCompression, *c});

  if (auto t = first_set(env, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), ms);
    if (ec == std::errc() && end == t->data() + t->size() && !t->empty())
      s.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT32_MAX)));
  }

  s.headers = std::move(configured_headers);
  s.headers.insert("user-agent", std::string(kUserAgent));
  if (auto list = first_set(env, "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS")) {
    for (auto& [name, value] : parse_key_value_list(*list)) {
      // An entry that cannot be sent as a header is left out.
      if (!codebase_snapshot_rpc::is_valid_header_name(name) || !codebase_snapshot_rpc::is_valid_header_value(value)) continue;
      s.headers.insert(base::ascii_lowercase(name), std::move(value));
    }
  }
  s.headers.insert("content-type", std::string(kProtobufContentType));
  return s;
}

std::expected<void, TraceError> OtlpHttpExporter::export_spans(std::span<const SpanRecord> spans,
                                                               std::chrono::milliseconds timeout) {
  HttpRequest request{"POST", settings_.endpoint, settings_.headers, encode_export_request(resource_, spans)};
  auto response = client_->send(std::move(request), std::min(timeout, settings_.timeout));
  if (!response) {
    TraceError error{TraceError::Kind::Export, response.error().message()};
    error.retryable = response.error().connection_failed;
    return std::unexpected(std::move(error));
  }
  if (response->status >= 200 && response->status <= 299) return {};
  TraceError error{TraceError::Kind::Export, fmt::format("collector answered HTTP {}", response->status)};
  if (response->status == 429 || response->status == 503) {
    error.retryable = true;
    if (auto value = response->headers.first("retry-after"))
      error.retry_after = parse_retry_after(*value, std::chrono::system_clock::now());
  }
  return std::unexpected(std::move(error));
}

}  // namespace snapshot_trace
