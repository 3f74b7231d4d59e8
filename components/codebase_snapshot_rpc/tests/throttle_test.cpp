#include <gtest/gtest.h>

#include "codebase_snapshot_rpc/throttle.hpp"

namespace codebase_snapshot_rpc {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

const SysTime kNow = SysTime(std::chrono::hours(24 * 20000));

ThrottleState estimated(double rate) {
  ThrottleState s;
  s.phase = ThrottlePhase::Estimated;
  s.rate_estimate = rate;
  s.last_upload_at = kNow;
  s.last_probe_at = kNow;
  return s;
}

TEST(Throttle, FirstUploadIsAProbeWithAtLeastSixtySeconds) {
  ThrottleState s;
  auto p = plan_upload(s, kNow, 3000000);
  EXPECT_TRUE(p.probe());
  EXPECT_EQ(p.timeout, 60s);
  EXPECT_EQ(plan_upload(s, kNow, 6000000).timeout, 120s);
  EXPECT_EQ(plan_upload(s, kNow, 1).timeout, 60s);
}

TEST(Throttle, ProbeSetsTheEstimateAndThrottledUploadsUseFifteenPercent) {
  ThrottleState s;
  auto probe = plan_upload(s, kNow, 2097152);
  record_success(s, probe, 2097152, 2s, kNow);
  EXPECT_EQ(s.phase, ThrottlePhase::Estimated);
  EXPECT_DOUBLE_EQ(s.rate_estimate, 1048576);
  auto next = plan_upload(s, kNow, 2097152);
  EXPECT_EQ(next.rate_limit, 157286u);
  EXPECT_EQ(next.timeout, 60s);  // about 40 s, raised

  ThrottleState tiny = estimated(6.0);
  EXPECT_EQ(plan_upload(tiny, kNow, 10).rate_limit, 1u);
}

TEST(Throttle, SmallProbesTakeNoSample) {
  ThrottleState s = estimated(1000000);
  s.probe_next = true;
  s.throttled_uploads = 5;
  auto p = plan_upload(s, kNow, 1048575);
  ASSERT_TRUE(p.probe());
  record_success(s, p, 1048575, 1ns, kNow + 1s);
  EXPECT_TRUE(s.probe_next);  // the next upload probes again
  EXPECT_EQ(s.throttled_uploads, 0u);
  EXPECT_EQ(s.last_probe_at, kNow + 1s);
  EXPECT_DOUBLE_EQ(s.rate_estimate, 1000000);

  p = plan_upload(s, kNow, 1048576);
  record_success(s, p, 1048576, 1s, kNow + 2s);
  EXPECT_FALSE(s.probe_next);
  EXPECT_DOUBLE_EQ(s.rate_estimate, 1000000 + 48576 * 0.3);
}

TEST(Throttle, SamplesSmoothConfirmOrBecomeCandidates) {
  ThrottleState s = estimated(1000000);
  UploadPlan probe{0, 60s};
  record_success(s, probe, 1400000, 1s, kNow);
  EXPECT_DOUBLE_EQ(s.rate_estimate, 1120000);
  EXPECT_EQ(s.phase, ThrottlePhase::Estimated);
  EXPECT_FALSE(s.probe_next);

  s = estimated(1000000);
  record_success(s, probe, 1500000, 1s, kNow);
  EXPECT_DOUBLE_EQ(s.rate_estimate, 1150000);
  EXPECT_EQ(s.phase, ThrottlePhase::Candidate);
  EXPECT_DOUBLE_EQ(s.candidate_rate, 1500000);
  EXPECT_TRUE(s.probe_next);
  EXPECT_TRUE(plan_upload(s, kNow, 10).probe());
  record_success(s, probe, 1300000, 1s, kNow);
  EXPECT_DOUBLE_EQ(s.rate_estimate, 1300000);
  EXPECT_EQ(s.phase, ThrottlePhase::Estimated);
}

TEST(Throttle, ProbeConditions) {
  ThrottleState s = estimated(1000000);
  EXPECT_FALSE(plan_upload(s, kNow, 10).probe());
  // The 13th upload after a probe, when the 12 before were successful throttled ones.
  for (int i = 0; i < 12; ++i) {
    auto p = plan_upload(s, kNow, 10);
    ASSERT_FALSE(p.probe()) << i;
    record_success(s, p, 10, 1ns, kNow);
  }
  EXPECT_TRUE(plan_upload(s, kNow, 10).probe());

  s = estimated(1000000);
  EXPECT_TRUE(plan_upload(s, kNow + 3600s, 10).probe());
  EXPECT_FALSE(plan_upload(s, kNow + 3599s, 10).probe());
  s.last_upload_at = kNow + 3000s;
  EXPECT_TRUE(plan_upload(s, kNow + 7200s, 10).probe());
  // A clock set back by a day: nothing counts as old.
  s = estimated(1000000);
  EXPECT_FALSE(plan_upload(s, kNow - 24h, 10).probe());
}

TEST(Throttle, SlowThrottledUploadsForceAProbe) {
  ThrottleState s = estimated(100000 / 0.15);
  auto p = plan_upload(s, kNow, 1000000);
  ASSERT_EQ(p.rate_limit, 100000u);
  EXPECT_EQ(p.timeout, 60s);
  record_success(s, p, 1000000, 19900ms, kNow);
  EXPECT_FALSE(s.probe_next);
  record_success(s, p, 1000000, 20s, kNow);
  EXPECT_TRUE(s.probe_next);
}

TEST(Throttle, FailuresOnlyTouchProbeNextForTimeouts) {
  ThrottleState s = estimated(1000000);
  auto throttled = plan_upload(s, kNow, 10);
  ThrottleState before = s;
  auto e = record_failure(s, throttled, RpcError(RpcError::Kind::Unavailable, "x"));
  EXPECT_EQ(e.kind(), RpcError::Kind::Unavailable);
  EXPECT_EQ(s.probe_next, before.probe_next);
  EXPECT_EQ(s.throttled_uploads, before.throttled_uploads);

  e = record_failure(s, throttled, RpcError(RpcError::Kind::Timeout, "client-side deadline exceeded"));
  EXPECT_EQ(e.kind(), RpcError::Kind::Timeout);
  EXPECT_TRUE(s.probe_next);

  s = estimated(1000000);
  e = record_failure(s, UploadPlan{0, 60s}, RpcError(RpcError::Kind::Timeout, "client-side deadline exceeded"));
  EXPECT_EQ(e.message(), "network too slow for adaptive throttle: client-side deadline exceeded");
  EXPECT_TRUE(s.probe_next);
}

TEST(Throttle, AProbeAfterAnHourStartsOver) {
  ThrottleState s = estimated(1000000);
  record_success(s, UploadPlan{0, 60s}, 4000000, 1s, kNow + 3600s);
  EXPECT_DOUBLE_EQ(s.rate_estimate, 4000000);  // replaced, not smoothed
  EXPECT_EQ(s.phase, ThrottlePhase::Estimated);
}

}  // namespace
}  // namespace codebase_snapshot_rpc
