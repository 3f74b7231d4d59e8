#include "snapvault/engine/lane_policy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace snapvault {
namespace {

using namespace std::chrono_literals;
using Lane = MaintenanceLane;

const Instant kStart = Instant() + std::chrono::hours(1000);

LaneTable defaults() {
  return LaneTable(std::chrono::seconds(300), RepackPolicy::shadow_defaults(), RepackPolicy::blob_defaults(), kStart);
}

// A lane thread that is already done (or not) without a real thread.
LaneThread fake_thread(bool finished) {
  LaneThread t;
  t.finished->store(finished);
  return t;
}

TEST(LanePolicy, LoopStartDueListAndWait) {
  auto table = defaults();
  EXPECT_EQ(table.wait_time(kStart), Duration::zero());
  EXPECT_EQ(table.due(kStart), (std::vector<Lane>{Lane::BlobRepack, Lane::ShadowRepack}));
  table.complete(Lane::BlobRepack, kStart);
  table.complete(Lane::ShadowRepack, kStart);
  EXPECT_EQ(table.wait_time(kStart), Duration(90s));  // the shadow interval comes first
  EXPECT_EQ(table.due(kStart + 299s), (std::vector<Lane>{Lane::ShadowRepack}));
  EXPECT_EQ(table.due(kStart + 300s), (std::vector<Lane>{Lane::ShadowRepack, Lane::Scan}));

  LaneTable none(std::nullopt, std::nullopt, std::nullopt, kStart);
  EXPECT_FALSE(none.wait_time(kStart).has_value());  // nothing scheduled: wait for commands only
  EXPECT_TRUE(none.due(kStart + 100000s).empty());
}

TEST(LanePolicy, BackoffLadderAndReset) {
  auto table = defaults();
  Instant now = kStart;
  for (auto expected : {30s, 60s, 120s, 300s, 600s, 600s}) {
    table.start_running(Lane::Scan, 0, fake_thread(true), now);
    table.enter_backoff(Lane::Scan, now);
    EXPECT_EQ(table.slot(Lane::Scan).time_until_due(300s, now), Duration(expected));
    now += expected;
  }
  table.succeed(Lane::Scan, now);
  table.enter_backoff(Lane::Scan, now);
  EXPECT_EQ(table.slot(Lane::Scan).time_until_due(300s, now), Duration(30s));
  EXPECT_EQ(backoff_delay(0), 0s);
}

TEST(LanePolicy, SkippedRepackKeepsItsFailures) {
  auto table = defaults();
  table.enter_backoff(Lane::ShadowRepack, kStart);
  table.enter_backoff(Lane::ShadowRepack, kStart);
  table.complete(Lane::ShadowRepack, kStart);  // too few packs
  EXPECT_TRUE(std::holds_alternative<LaneIdle>(table.slot(Lane::ShadowRepack).state));
  EXPECT_EQ(table.slot(Lane::ShadowRepack).time_until_due(90s, kStart), Duration(90s));
  table.enter_backoff(Lane::ShadowRepack, kStart);
  EXPECT_EQ(table.slot(Lane::ShadowRepack).time_until_due(90s, kStart), Duration(120s));
}

TEST(LanePolicy, SoftTimeoutIsStrictAndReapedWhenTheThreadEnds) {
  LaneTable table(std::chrono::seconds(300), std::nullopt, std::nullopt, kStart);
  auto thread = fake_thread(false);
  auto finished = thread.finished;
  table.start_running(Lane::Scan, 7, std::move(thread), kStart);
  EXPECT_EQ(table.wait_time(kStart), Duration(30s));  // capped while a lane runs
  table.sweep_timeouts(kStart + 600s);
  EXPECT_TRUE(table.is_current(Lane::Scan, 7));  // exactly 600 s: not yet
  table.sweep_timeouts(kStart + 601s);
  EXPECT_TRUE(std::holds_alternative<LaneTimedOut>(table.slot(Lane::Scan).state));
  EXPECT_FALSE(table.is_current(Lane::Scan, 7));  // its results are stale now
  EXPECT_EQ(table.slot(Lane::Scan).failures, 1u);
  table.sweep_timeouts(kStart + 700s);
  EXPECT_TRUE(std::holds_alternative<LaneTimedOut>(table.slot(Lane::Scan).state));
  finished->store(true);
  table.sweep_timeouts(kStart + 800s);
  ASSERT_TRUE(std::holds_alternative<LaneBackoff>(table.slot(Lane::Scan).state));
  EXPECT_EQ(table.slot(Lane::Scan).time_until_due(300s, kStart + 800s), Duration(30s));
  EXPECT_EQ(table.slot(Lane::Scan).failures, 1u);  // not raised twice
}

TEST(LanePolicy, AbortedShadowRepackCoolsDownSixHours) {
  auto table = defaults();
  for (int i = 0; i < 3; ++i) table.enter_backoff(Lane::ShadowRepack, kStart);
  table.start_running(Lane::ShadowRepack, 1, fake_thread(true), kStart);
  table.abort_shadow_repack(kStart);
  EXPECT_EQ(table.slot(Lane::ShadowRepack).failures, 4u);
  EXPECT_EQ(table.slot(Lane::ShadowRepack).time_until_due(90s, kStart), Duration(21600s));
}

TEST(LanePolicy, RequestedScanStartsDuringBackoff) {
  auto table = defaults();
  table.enter_backoff(Lane::Scan, kStart);
  table.complete(Lane::BlobRepack, kStart);
  table.complete(Lane::ShadowRepack, kStart);
  table.scan_requested = true;
  EXPECT_EQ(table.wait_time(kStart), Duration::zero());
  EXPECT_EQ(table.due(kStart), (std::vector<Lane>{Lane::Scan}));
  EXPECT_FALSE(table.scan_requested);
}

TEST(LanePolicy, BlobRepackInFlightBlocksItsLane) {
  auto table = defaults();
  table.start_running(Lane::BlobRepack, 0, fake_thread(false), kStart);
  EXPECT_TRUE(table.blob_repack_in_flight);
  auto threads = table.shutdown();
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(table.blob_repack_in_flight);
  EXPECT_TRUE(std::holds_alternative<LaneIdle>(table.slot(Lane::BlobRepack).state));
}

}  // namespace
}  // namespace snapvault
