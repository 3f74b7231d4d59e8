// The trace part of the snapshot client's close, on the shared runtime.
#include <gtest/gtest.h>

#include "snapshot_trace/snapshot_trace.hpp"
#include "trace_test_support.hpp"

namespace snapshot_trace {
namespace {

using namespace std::chrono_literals;

struct Closing {
  std::shared_ptr<base::rt::Runtime> runtime = base::rt::Runtime::build({}).value();
  TracerProviderSlot slot;
  std::shared_ptr<TokenCell> token;

  explicit Closing(const std::string& endpoint) {
    auto tracing = init_snapshot_tracing(OtlpConfig{endpoint, true}, {},
                                         trace_test::env_of({{"OTEL_BSP_SCHEDULE_DELAY", "20"}}));
    *slot.lock().value() = tracing->provider;
    token = tracing->token;
    token->store(std::string("tok"));
    base::log::DefaultGuard guard(trace_test::bridge_dispatcher(tracing->bridge));
    base::log::Span span("snapvault::snapshotter", "snapshotter.startup");
  }
  ~Closing() { runtime->shutdown(); }

  std::expected<void, std::string> close() {
    auto h = runtime->spawn([this] { return shut_down_snapshot_tracing(*runtime, slot, token); });
    return h.wait().value();
  }
};

// The close events logged since `mark`.
std::vector<test_support::LogCapture::Event> shutdown_events(std::size_t mark) {
  std::vector<test_support::LogCapture::Event> out;
  for (auto& e : trace_test::global_events_since(mark))
    if (e.target == "workspace_native::snapshot") out.push_back(std::move(e));
  return out;
}

TEST(ShutDownSnapshotTracing, FlushesThenEmptiesTheTokenAndRunsOnce) {
  trace_test::LoopbackReceiver receiver;
  const std::size_t mark = trace_test::global_log().events().size();
  Closing c(receiver.url());
  EXPECT_TRUE(c.close());
  EXPECT_EQ(receiver.requests().size(), 1u);  // the span still queued went out
  EXPECT_FALSE(*c.token->load());
  auto events = shutdown_events(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Info);
  EXPECT_EQ(events[0].message, "CodebaseSnapshotClient tracer shutdown finished");
  EXPECT_TRUE(events[0].fields.contains("elapsed_ms"));

  EXPECT_TRUE(c.close());  // no provider left: nothing logged
  EXPECT_EQ(shutdown_events(mark).size(), 1u);
}

TEST(ShutDownSnapshotTracing, SilentCollectorEndsAfterTheLocalDeadline) {
  trace_test::LoopbackReceiver receiver(200, /*answer=*/false);
  const std::size_t mark = trace_test::global_log().events().size();
  Closing c(receiver.url());
  ASSERT_TRUE(receiver.wait_for(1));  // an export is in flight and never answered
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.close());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, 1500ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_FALSE(*c.token->load());
  // A detached task logs its end when it gets there.
  const auto reported = [&] {
    for (const auto& e : shutdown_events(mark)) {
      if (e.message == "CodebaseSnapshotClient tracer shutdown detached after local deadline" &&
          e.fields.at("timeout") == "2s")
        return true;
      if (e.message == "CodebaseSnapshotClient tracer shutdown failed" && e.level == base::log::Level::Error)
        return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!reported() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(reported());
}

TEST(ShutDownSnapshotTracing, PoisonedSlotIsLoggedAndTheTokenStillEmptied) {
  trace_test::LoopbackReceiver receiver;
  const std::size_t mark = trace_test::global_log().events().size();
  Closing c(receiver.url());
  try {
    auto guard = c.slot.lock().value();
    base::panic("holder failed");
  } catch (const base::Panic&) {
  }
  EXPECT_TRUE(c.close());
  EXPECT_FALSE(*c.token->load());
  auto events = shutdown_events(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "CodebaseSnapshotClient failed to lock tracer provider for shutdown");
}

}  // namespace
}  // namespace snapshot_trace
