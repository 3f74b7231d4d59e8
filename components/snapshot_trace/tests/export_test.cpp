// The whole export path against a loopback receiver: spans from the logging
// facade, through the bridge, sampler, batch processor, OTLP encoding and the
// token gate, decoded again by protoc.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "snapshot_trace/snapshot_trace.hpp"
#include "trace_test_support.hpp"

namespace snapshot_trace {
namespace {

using namespace std::chrono_literals;
using trace_test::env_of;
using trace_test::LoopbackReceiver;

constexpr const char* kSecret = "tok-secret-7f3a";

struct Harness {
  std::vector<std::string> reported;
  std::optional<SnapshotTracing> tracing;

  Harness(const std::string& endpoint, std::map<std::string, std::string> env = {}, bool privacy = true) {
    env.emplace("OTEL_BSP_SCHEDULE_DELAY", "20");
    tracing = init_snapshot_tracing(OtlpConfig{endpoint, privacy},
                                    [this](std::string text) { reported.push_back(std::move(text)); }, env_of(env));
  }

  // Runs `body` on this thread with the bridge as the default dispatcher.
  template <typename F>
  void traced(F body) {
    base::log::DefaultGuard guard(trace_test::bridge_dispatcher(tracing->bridge));
    body();
  }

  void startup_spans() {
    traced([] {
      base::log::Span root("snapvault::snapshotter", "snapshotter.startup", {{"codebase", "c-1"}, {"files", 3}});
      {
        base::log::Span child("snapvault::snapshotter", "ingest", {{"otel.status_code", "Error"}});
        child.record({{"otel.status_description", "disk full"}, {"bytes", std::uint64_t{42}}});
        LOG_INFO("snapvault::snapshotter", "ingest step", {"step", 2});
      }
    });
  }
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Start-up spans received so far. The root span ends after its child, so
// an export may carry the child alone: the root is the last of a round.
std::size_t startups_received(LoopbackReceiver& receiver) {
  std::size_t n = 0;
  for (const auto& request : receiver.requests()) n += count_of(request.body, "snapshotter.startup");
  return n;
}

// Waits (up to a minute) until `n` start-up spans have been received.
bool wait_for_startups(LoopbackReceiver& receiver, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (startups_received(receiver) < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  return startups_received(receiver) >= n;
}

TEST(SnapshotTraceExport, NothingLeavesBeforeATokenOrAfterAnEmptyOne) {
  LoopbackReceiver receiver;
  Harness h(receiver.url("/custom/traces"));
  ASSERT_TRUE(h.tracing);
  h.startup_spans();
  std::this_thread::sleep_for(200ms);  // several export rounds
  EXPECT_TRUE(receiver.requests().empty());

  h.tracing->token->store(std::string(kSecret));
  h.startup_spans();
  ASSERT_TRUE(wait_for_startups(receiver, 1));  // the whole round is in
  h.tracing->token->store(std::string());
  auto before = receiver.requests().size();
  h.startup_spans();
  EXPECT_TRUE(h.tracing->provider->shutdown(2s));
  EXPECT_EQ(receiver.requests().size(), before);
  EXPECT_TRUE(h.reported.empty());
}

TEST(SnapshotTraceExport, ExportRequestCarriesHeadersAndDecodableSpans) {
  LoopbackReceiver receiver;
  Harness h(receiver.url("/custom/traces"),
            {{"OTEL_TRACES_SAMPLER", "always_off"}, {"OTEL_SERVICE_NAME", "not-this-one"}}, /*privacy=*/false);
  ASSERT_TRUE(h.tracing);
  EXPECT_EQ(h.tracing->provider->sampler_debug_text(), "SnapshotSampler { snapshot_ratio: 0.01 }");
  h.tracing->token->store(std::string(kSecret));
  h.startup_spans();
  ASSERT_TRUE(h.tracing->provider->shutdown(5s));
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/custom/traces");  // nothing appended
  EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + kSecret);
  EXPECT_EQ(req.header("x-dorvil-privacy-mode"), "false");
  EXPECT_EQ(req.header("x-dorvil-client-version"), "snapvault");
  EXPECT_EQ(req.header("content-type"), "application/x-protobuf");
  EXPECT_TRUE(req.header("user-agent"));
  EXPECT_FALSE(req.header("content-encoding"));

  auto decoded = trace_test::decode_raw(req.body);
  ASSERT_TRUE(decoded) << "protoc could not decode the body";
  const std::string& text = *decoded;
  // Resource and scope both name the client; the environment's service name is overridden.
  EXPECT_EQ(count_of(text, "\"codebase-snapshot-client\""), 2u) << text;
  EXPECT_EQ(count_of(text, "not-this-one"), 0u);
  EXPECT_NE(text.find("5: \"snapshotter.startup\""), std::string::npos) << text;
  EXPECT_NE(text.find("5: \"ingest\""), std::string::npos);
  EXPECT_NE(text.find("\"codebase\""), std::string::npos);
  EXPECT_NE(text.find("\"c-1\""), std::string::npos);
  EXPECT_NE(text.find("\"busy_ns\""), std::string::npos);
  EXPECT_NE(text.find("\"thread.id\""), std::string::npos);
  EXPECT_NE(text.find("\"ingest step\""), std::string::npos);  // the event
  // Status from the otel.* fields (code 2 = error), not attributes.
  EXPECT_NE(text.find("2: \"disk full\""), std::string::npos) << text;
  EXPECT_EQ(text.find("otel.status"), std::string::npos);
  // The child names the root as its parent (field 4, the parent span id).
  // Its eight random bytes sometimes parse as a message, which protoc then
  // prints as one.
  EXPECT_EQ(count_of(text, "\n      4: \"") + count_of(text, "\n      4 {"), 1u) << text;
}

TEST(SnapshotTraceExport, DeclaredFieldsLeaveOnlyOnceRecorded) {
  LoopbackReceiver receiver;
  Harness h(receiver.url());
  ASSERT_TRUE(h.tracing);
  h.tracing->token->store(std::string(kSecret));
  // Opened as the snapshot engine opens its spans: the error fields are
  // declared empty and recorded only on failure, `error.stack` only when
  // there is one.
  const base::log::Fields declared = {{"pending_changes", ""},  {"error.message", ""},
                                      {"error.type", ""},       {"error.stack", ""},
                                      {"otel.status_code", ""}, {"otel.status_description", ""}};
  h.traced([&] {
    {
      base::log::Span ok("snapvault::snapshotter", "snapshotter.startup", declared);
      ok.record({{"pending_changes", std::uint64_t{3}}});
    }
    {
      base::log::Span failed("snapvault::snapshotter", "snapshotter.startup", declared);
      failed.record({{"error.message", "disk full"}, {"error.type", "Io"}, {"otel.status_code", "ERROR"},
                     {"otel.status_description", "disk full"}});
    }
    {
      base::log::Span failed("snapvault::snapshotter", "snapshotter.startup", declared);
      failed.record({{"error.message", "no index"}, {"error.type", "Index"}, {"error.stack", "at f.cpp:1:2"},
                     {"otel.status_code", "ERROR"}, {"otel.status_description", "no index"}});
    }
  });
  ASSERT_TRUE(h.tracing->provider->shutdown(5s));
  std::string text;
  for (const auto& request : receiver.requests()) {
    auto decoded = trace_test::decode_raw(request.body);
    ASSERT_TRUE(decoded) << "protoc could not decode the body";
    text += *decoded;
  }
  EXPECT_EQ(count_of(text, "\"snapshotter.startup\""), 3u) << text;
  EXPECT_EQ(count_of(text, "\"pending_changes\""), 1u) << text;
  EXPECT_EQ(count_of(text, "\"error.message\""), 2u) << text;
  EXPECT_EQ(count_of(text, "\"error.type\""), 2u) << text;
  EXPECT_EQ(count_of(text, "\"error.stack\""), 1u) << text;
  EXPECT_NE(text.find("\"Io\""), std::string::npos) << text;
  EXPECT_EQ(text.find("otel.status"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "2: \"disk full\""), 1u) << text;  // the status description
}

TEST(SnapshotTraceExport, TokenReplacesEnvironmentAuthorizationUnlessUnusable) {
  LoopbackReceiver receiver;
  Harness h(receiver.url(), {{"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Basic%20env"}});
  ASSERT_TRUE(h.tracing);
  h.tracing->token->store(std::string("line\nfeed"));
  h.startup_spans();
  ASSERT_TRUE(wait_for_startups(receiver, 1));
  const std::size_t first_round = receiver.requests().size();
  h.tracing->token->store(std::string("good"));
  h.startup_spans();
  ASSERT_TRUE(wait_for_startups(receiver, 2));
  auto requests = receiver.requests();
  ASSERT_GT(requests.size(), first_round);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].header("authorization"), i < first_round ? "Basic env" : "Bearer good");
    EXPECT_EQ(requests[i].header_count("authorization"), 1u);
  }
}

TEST(SnapshotTraceExport, BuildFailuresAreReportedOnceAndLeaveNoExport) {
  struct Case {
    std::string endpoint;
    std::map<std::string, std::string> env;
  };
  for (const auto& c : std::vector<Case>{{"not a url", {}}, {"", {{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}}}) {
    Harness h(c.endpoint, c.env);
    EXPECT_FALSE(h.tracing);
    ASSERT_EQ(h.reported.size(), 1u);
    EXPECT_EQ(h.reported[0].rfind("[OTLP] Failed to build provider: failed to create OTLP exporter: ", 0), 0u)
        << h.reported[0];
  }
}

TEST(SnapshotTraceExport, CollectorFailuresAreLoggedWithoutTheToken) {
  const std::size_t mark = trace_test::global_log().events().size();
  for (int status : {400, 500}) {
    LoopbackReceiver receiver(status);
    Harness h(receiver.url());
    h.tracing->token->store(std::string(kSecret));
    h.startup_spans();
    ASSERT_TRUE(receiver.wait_for(1));
    EXPECT_TRUE(h.tracing->provider->shutdown(5s));  // a failed export does not fail the flush
    EXPECT_EQ(receiver.requests().size(), 1u);        // nor is it sent again
  }
  {
    Harness h("http://127.0.0.1:" + std::to_string(trace_test::closed_port()) + "/v1/traces");
    h.tracing->token->store(std::string(kSecret));
    h.startup_spans();
    EXPECT_TRUE(h.tracing->provider->shutdown(5s));
  }
  std::size_t failures = 0;
  for (const auto& e : trace_test::global_events_since(mark)) {
    failures += e.message == "OTLP span export failed";
    EXPECT_EQ(e.message.find(kSecret), std::string::npos) << e.message;
    for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find(kSecret), std::string::npos) << name << "=" << value;
  }
  EXPECT_EQ(failures, 3u);
}

TEST(SnapshotTraceExport, SilentCollectorBoundsShutdownAndDrop) {
  LoopbackReceiver receiver(200, /*answer=*/false);
  Harness h(receiver.url());
  h.tracing->token->store(std::string(kSecret));
  h.startup_spans();
  ASSERT_TRUE(receiver.wait_for(1));
  auto start = std::chrono::steady_clock::now();
  auto r = h.tracing->provider->shutdown(300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TraceError::Kind::ShutdownTimeout);
  EXPECT_EQ(h.tracing->provider->shutdown(1s).error().kind, TraceError::Kind::AlreadyShutDown);
  h.tracing.reset();  // joins the export thread, whose request was cancelled
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(SnapshotTraceExport, FullQueueDropsWithoutBlockingTheProducer) {
  LoopbackReceiver receiver(200, /*answer=*/false);
  Harness h(receiver.url());
  h.tracing->token->store(std::string(kSecret));
  h.traced([] {
    for (int i = 0; i < 5000; ++i) base::log::Span span("snapvault::snapshotter", "snapshotter.startup");
  });
  // One batch is stuck in the silent export, the queue holds at most 2048.
  EXPECT_GE(h.tracing->provider->dropped_spans(), 5000u - 2048u - 512u);
}

}  // namespace
}  // namespace snapshot_trace
