#include <gtest/gtest.h>

#include "snapshot_trace/exporter.hpp"
#include "snapshot_trace/settings.hpp"
#include "trace_test_support.hpp"

namespace snapshot_trace {
namespace {

using trace_test::env_of;

std::string attribute(const Resource& r, std::string_view key) {
  for (const auto& kv : r.attributes)
    if (kv.key == key) return std::get<std::string>(kv.value);
  return "<none>";
}

TEST(OtlpSettings, EndpointResolution) {
  struct Case {
    const char* what;
    std::string configured;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"configured URL used unchanged", "http://127.0.0.1:9/custom/path", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://x:1"}},
       "http://127.0.0.1:9/custom/path"},
      {"nothing set: local default", "", {}, "http://localhost:4318/v1/traces"},
      {"base ending in slash", "", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318/"}},
       "http://collector:4318/v1/traces"},
      {"base without slash", "", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector:4318/otlp"}},
       "https://collector:4318/otlp/v1/traces"},
      {"traces variable unchanged and first", "",
       {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:1/x"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://b:2/"}},
       "http://t:1/x"},
      {"invalid traces variable ignored", "",
       {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "not a uri"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://b:2/"}},
       "http://b:2/v1/traces"},
      {"invalid base ignored", "", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "::::"}}, "http://localhost:4318/v1/traces"},
  };
  for (const auto& c : cases) {
    auto s = resolve_otlp_settings(c.configured, {}, env_of(c.env));
    ASSERT_TRUE(s) << c.what << ": " << s.error().message();
    EXPECT_EQ(s->endpoint, c.expected) << c.what;
  }
}

TEST(OtlpSettings, BuildFailures) {
  struct Case {
    const char* what;
    std::string configured;
    std::map<std::string, std::string> env;
    TraceError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"not a URI", "not a url", {}, TraceError::Kind::InvalidEndpoint},
      {"no scheme host", "http://", {}, TraceError::Kind::InvalidEndpoint},
      {"other scheme", "ftp://127.0.0.1/x", {}, TraceError::Kind::InvalidEndpoint},
      {"gzip", "", {{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}, TraceError::Kind::UnsupportedCompression},
      {"empty compression", "", {{"OTEL_EXPORTER_OTLP_COMPRESSION", ""}}, TraceError::Kind::UnsupportedCompression},
      {"traces compression", "", {{"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "zstd"}},
       TraceError::Kind::UnsupportedCompression},
  };
  for (const auto& c : cases) {
    auto s = resolve_otlp_settings(c.configured, {}, env_of(c.env));
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().kind, c.kind) << c.what;
  }
  EXPECT_EQ(resolve_otlp_settings("not a url", {}, env_of({})).error().message().rfind("invalid endpoint URI 'not a url'", 0),
            0u);
}

TEST(OtlpSettings, TimeoutFromEnvironment) {
  EXPECT_EQ(resolve_otlp_settings("", {}, env_of({}))->timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(resolve_otlp_settings("", {}, env_of({{"OTEL_EXPORTER_OTLP_TIMEOUT", "250"}}))->timeout,
            std::chrono::milliseconds(250));
  EXPECT_EQ(resolve_otlp_settings("", {}, env_of({{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "70"},
                                                  {"OTEL_EXPORTER_OTLP_TIMEOUT", "250"}}))
                ->timeout,
            std::chrono::milliseconds(70));
  EXPECT_EQ(resolve_otlp_settings("", {}, env_of({{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}}))->timeout,
            std::chrono::milliseconds(10000));
}

TEST(OtlpSettings, HeadersFromEnvironmentOverrideConfigured) {
  HeaderMap configured;
  configured.insert("x-dorvil-privacy-mode", "true");
  configured.insert("x-dorvil-client-version", "snapvault");
  auto s = resolve_otlp_settings(
      "", configured,
      env_of({{"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Basic%20abc, x-extra = 1 ,broken,=novalue,"
                                             "x-dorvil-privacy-mode=false,content-type=text/plain"},
              {"OTEL_EXPORTER_OTLP_TRACES_HEADERS_UNUSED", "x=y"}}));
  ASSERT_TRUE(s);
  const auto& h = s->headers;
  EXPECT_EQ(h.first("authorization"), "Basic abc");
  EXPECT_EQ(h.first("x-extra"), "1");
  EXPECT_EQ(h.first("x-dorvil-privacy-mode"), "false");
  EXPECT_EQ(h.first("x-dorvil-client-version"), "snapvault");
  EXPECT_EQ(h.first("content-type"), "application/x-protobuf");
  EXPECT_TRUE(h.contains("user-agent"));
  EXPECT_FALSE(h.contains("broken"));

  auto traces = resolve_otlp_settings("", {}, env_of({{"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "a=1"},
                                                      {"OTEL_EXPORTER_OTLP_HEADERS", "b=2"}}));
  EXPECT_EQ(traces->headers.first("a"), "1");
  EXPECT_FALSE(traces->headers.contains("b"));
}

TEST(SdkSettings, BatchAndLimitsFromEnvironment) {
  auto defaults = batch_settings_from_env(env_of({}));
  EXPECT_EQ(defaults.max_queue_size, 2048u);
  EXPECT_EQ(defaults.schedule_delay, std::chrono::milliseconds(5000));
  EXPECT_EQ(defaults.max_export_batch_size, 512u);
  EXPECT_EQ(defaults.export_timeout, std::chrono::milliseconds(30000));
  auto set = batch_settings_from_env(env_of({{"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
                                             {"OTEL_BSP_SCHEDULE_DELAY", "20"},
                                             {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "400"},
                                             {"OTEL_BSP_EXPORT_TIMEOUT", "x"}}));
  EXPECT_EQ(set.max_queue_size, 100u);
  EXPECT_EQ(set.schedule_delay, std::chrono::milliseconds(20));
  EXPECT_EQ(set.max_export_batch_size, 100u);  // never more than the queue
  EXPECT_EQ(set.export_timeout, std::chrono::milliseconds(30000));
  // Out of range: a zero delay would spin the export thread, huge ones overflow.
  auto extreme = batch_settings_from_env(env_of({{"OTEL_BSP_SCHEDULE_DELAY", "0"},
                                                 {"OTEL_BSP_EXPORT_TIMEOUT", "18446744073709551615"}}));
  EXPECT_EQ(extreme.schedule_delay, std::chrono::milliseconds(1));
  EXPECT_EQ(extreme.export_timeout, std::chrono::milliseconds(INT32_MAX));
  EXPECT_EQ(batch_settings_from_env(env_of({{"OTEL_BSP_SCHEDULE_DELAY", "99999999999"}})).schedule_delay,
            std::chrono::hours(1));

  auto limits = span_limits_from_env(env_of({{"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "3"}}));
  EXPECT_EQ(limits.max_attributes, 3u);
  EXPECT_EQ(limits.max_events, 128u);
  EXPECT_EQ(limits.max_links, 128u);
}

TEST(SdkSettings, DefaultResource) {
  auto r = default_resource(env_of({{"OTEL_RESOURCE_ATTRIBUTES", "service.name=a,deployment.environment=dev%2Cx"},
                                    {"OTEL_SERVICE_NAME", "b"}}));
  EXPECT_EQ(attribute(r, "service.name"), "b");
  EXPECT_EQ(attribute(r, "deployment.environment"), "dev,x");
  EXPECT_EQ(attribute(r, "telemetry.sdk.language"), "cpp");
  EXPECT_EQ(attribute(default_resource(env_of({})), "service.name"), "unknown_service");
}

}  // namespace
}  // namespace snapshot_trace
