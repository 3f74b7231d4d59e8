// Batches the collector could not take: which failures are retried, how long
// each retry waits, and the retries against a loopback collector, down to a
// shut-down that must not wait out a collector's Retry-After.
#include <gtest/gtest.h>

#include "snapshot_trace/retry.hpp"
#include "snapshot_trace/snapshot_trace.hpp"
#include "trace_test_support.hpp"

namespace snapshot_trace {
namespace {

using namespace std::chrono_literals;
using trace_test::LoopbackReceiver;
using Reply = LoopbackReceiver::Reply;

TEST(RetryPolicy, RetryAfterValues) {
  // 2015-10-21 07:28:00 UTC
  const auto now = std::chrono::system_clock::from_time_t(1445412480);
  const struct {
    const char* value;
    std::optional<std::chrono::milliseconds> wait;
  } cases[] = {
      {"120", 120s},
      {" 7\t", 7s},
      {"0", 0s},
      {"99999999999999999999999", std::chrono::seconds(UINT32_MAX)},
      {"Wed, 21 Oct 2015 07:28:10 GMT", 10s},
      {"Wednesday, 21-Oct-15 07:29:00 GMT", 60s},
      {"Wed Oct 21 07:28:05 2015", 5s},
      {"Wed, 21 Oct 2015 07:27:00 GMT", 0s},  // already past
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value, now), c.wait) << c.value;
}

TEST(RetryPolicy, DelaysHonourRetryAfterElseBackOffBothCut) {
  const RetryPolicy policy;  // the defaults the snapshot client runs with
  EXPECT_EQ(policy.max_retries, 5u);
  const struct {
    std::uint32_t retry;
    std::optional<std::chrono::milliseconds> retry_after;
    double jitter;
    std::chrono::milliseconds wait;
  } cases[] = {
      {1, 2s, 0.0, 2s},
      {1, 0s, 1.0, 0s},
      {4, 120s, 0.5, 30s},                  // the collector's wait, cut
      {1, std::nullopt, 0.0, 500ms},        // back-off: its upper half jittered
      {1, std::nullopt, 1.0, 1000ms},
      {3, std::nullopt, 0.5, 3000ms},
      {5, std::nullopt, 1.0, 16000ms},
      {6, std::nullopt, 1.0, 30000ms},      // 32 s, cut
      {4000, std::nullopt, 0.0, 15000ms},   // no overflow however many
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_delay(policy, c.retry, c.retry_after, c.jitter), c.wait) << c.retry << " " << c.jitter;
}

class ScriptedClient final : public HttpClient {
 public:
  explicit ScriptedClient(std::expected<HttpResponse, HttpError> answer) : answer_(std::move(answer)) {}
  std::string debug_text() const override { return "ScriptedClient"; }
  std::expected<HttpResponse, HttpError> send(HttpRequest, std::chrono::milliseconds) override { return answer_; }
  void cancel() override {}

 private:
  std::expected<HttpResponse, HttpError> answer_;
};

TEST(OtlpHttpExporter, RetryableFailures) {
  auto with_retry_after = [](long status, std::string value) {
    HttpResponse r{status, {}, {}};
    r.headers.insert("retry-after", std::move(value));
    return r;
  };
  const struct {
    const char* what;
    std::expected<HttpResponse, HttpError> answer;
    bool retryable;
    std::optional<std::chrono::milliseconds> retry_after;
  } cases[] = {
      {"429 with a wait", with_retry_after(429, "7"), true, 7s},
      {"503 without one", HttpResponse{503, {}, {}}, true, std::nullopt},
      {"503 with an unreadable one", with_retry_after(503, "later"), true, std::nullopt},
      {"500", with_retry_after(500, "7"), false, std::nullopt},
      {"400", HttpResponse{400, {}, {}}, false, std::nullopt},
      {"failed connection", std::unexpected(HttpError{"refused", true}), true, std::nullopt},
      {"other transport failure", std::unexpected(HttpError{"timed out"}), false, std::nullopt},
  };
  for (const auto& c : cases) {
    OtlpHttpExporter exporter(OtlpSettings{"http://127.0.0.1:1/v1/traces", {}, 1s},
                              std::make_unique<ScriptedClient>(c.answer));
    auto r = exporter.export_spans({}, 1s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, TraceError::Kind::Export) << c.what;
    EXPECT_EQ(r.error().retryable, c.retryable) << c.what;
    EXPECT_EQ(r.error().retry_after, c.retry_after) << c.what;
  }
}

TEST(CurlHttpClient, RefusedConnectionIsAFailedConnection) {
  auto client = CurlHttpClient::create().value();
  HttpRequest request;
  request.uri = "http://127.0.0.1:" + std::to_string(trace_test::closed_port()) + "/v1/traces";
  auto r = client->send(std::move(request), 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().connection_failed) << r.error().message();
}

// A provider posting straight to `endpoint`, retrying without real waits.
std::shared_ptr<TracerProvider> quick_provider(const std::string& endpoint) {
  BatchSettings batch;
  batch.schedule_delay = 20ms;
  RetryPolicy retry;
  retry.first_backoff = 1ms;
  retry.longest_wait = 1ms;
  auto settings = resolve_otlp_settings(endpoint, {}, trace_test::env_of({})).value();
  auto exporter = std::make_unique<OtlpHttpExporter>(std::move(settings), CurlHttpClient::create().value());
  return TracerProvider::create(
             ProviderConfig{std::make_unique<SnapshotSampler>(1.0), Resource{}, SpanLimits{}, batch, retry},
             std::move(exporter))
      .value();
}

std::vector<test_support::LogCapture::Event> events_named(std::size_t mark, std::string_view message) {
  std::vector<test_support::LogCapture::Event> out;
  for (auto& e : trace_test::global_events_since(mark))
    if (e.message == message) out.push_back(std::move(e));
  return out;
}

// Waits (up to a minute) for `n` events named `message` since `mark`.
bool wait_for_events(std::size_t mark, std::string_view message, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (events_named(mark, message).size() < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  return events_named(mark, message).size() >= n;
}

TEST(BatchRetries, BusyCollectorGetsTheBatchAgainUntilItTakesIt) {
  const std::size_t mark = trace_test::global_log().events().size();
  LoopbackReceiver receiver;
  receiver.script({{503, {{"Retry-After", "1"}}}, {429, {}}});
  auto provider = quick_provider(receiver.url());
  provider->tracer("t").start_span("work", nullptr).end();
  ASSERT_TRUE(receiver.wait_for(3));
  ASSERT_TRUE(provider->shutdown(10s));
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[2].body, requests[0].body);
  EXPECT_EQ(events_named(mark, "OTLP span export will be retried").size(), 2u);
  EXPECT_TRUE(events_named(mark, "OTLP span export failed").empty());
}

TEST(BatchRetries, GivenUpAfterFiveRetriesWithOneLogLine) {
  LoopbackReceiver busy(429);
  const std::string refused = "http://127.0.0.1:" + std::to_string(trace_test::closed_port()) + "/v1/traces";
  for (const std::string& endpoint : {busy.url(), refused}) {
    SCOPED_TRACE(endpoint);
    const std::size_t mark = trace_test::global_log().events().size();
    auto provider = quick_provider(endpoint);
    provider->tracer("t").start_span("work", nullptr).end();
    ASSERT_TRUE(wait_for_events(mark, "OTLP span export failed", 1));
    ASSERT_TRUE(provider->shutdown(10s));
    const auto failed = events_named(mark, "OTLP span export failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields.at("attempts"), "6");
    EXPECT_EQ(failed[0].fields.at("spans"), "1");
    EXPECT_EQ(events_named(mark, "OTLP span export will be retried").size(), 5u);
  }
  EXPECT_EQ(busy.requests().size(), 6u);
}

TEST(BatchRetries, ShutdownDoesNotWaitOutTheCollectorsRetryAfter) {
  const std::size_t mark = trace_test::global_log().events().size();
  LoopbackReceiver receiver;
  receiver.answer_all({503, {{"Retry-After", "30"}}});
  auto tracing = init_snapshot_tracing(OtlpConfig{receiver.url(), true}, {},
                                       trace_test::env_of({{"OTEL_BSP_SCHEDULE_DELAY", "20"}}));
  ASSERT_TRUE(tracing);
  tracing->token->store(std::string("tok"));
  base::log::DefaultGuard guard(trace_test::bridge_dispatcher(tracing->bridge));
  { base::log::Span span("snapvault::snapshotter", "snapshotter.startup"); }
  ASSERT_TRUE(wait_for_events(mark, "OTLP span export will be retried", 1));
  const auto waiting = events_named(mark, "OTLP span export will be retried");
  EXPECT_EQ(waiting[0].fields.at("delay_ms"), "30000");

  // The export thread waits: the queue fills to its bound and no further.
  for (int i = 0; i < 5000; ++i) base::log::Span span("snapvault::snapshotter", "snapshotter.startup");
  EXPECT_EQ(tracing->provider->dropped_spans(), 5000u - 2048u);

  // Well inside the collector's 30 s: the waiting batch is sent once more,
  // then the queue once, batch by batch, none of them retried.
  ASSERT_TRUE(tracing->provider->shutdown(10s));
  EXPECT_EQ(receiver.requests().size(), 1u + 1u + 2048u / 512u);
  EXPECT_EQ(events_named(mark, "OTLP span export failed").size(), 1u + 2048u / 512u);
  EXPECT_EQ(events_named(mark, "OTLP span export will be retried").size(), 1u);
}

}  // namespace
}  // namespace snapshot_trace
