#include "codebase_snapshot_rpc/throttle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace codebase_snapshot_rpc {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

constexpr double kThrottledShare = 0.15;
constexpr double kThrottledDeadlineFactor = 3.0;
constexpr double kProbeDeadlineRate = 50000.0;
constexpr auto kMinDeadline = 60s;
constexpr double kSlowFactor = 2.0;
constexpr std::uint32_t kThrottledBeforeProbe = 11;  // a probe once the count is above this
constexpr auto kStaleUpload = 3600s;
constexpr auto kStaleProbe = 7200s;
constexpr std::uint64_t kMinSampleBytes = 1048576;
constexpr double kSmoothing = 0.3;
constexpr double kConfirmRatio = 1.25;
constexpr double kCandidateRatio = 1.5;

// A stored time counts as old only when it lies in the past of now.
bool older_than(const std::optional<SysTime>& at, SysTime now, std::chrono::seconds age) {
  return at && *at < now && now - *at >= age;
}

std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

double ratio(double a, double b) { return std::max(a, b) / std::min(a, b); }

}  // namespace

std::chrono::nanoseconds saturating_seconds(double seconds) {
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  double ns = seconds * 1e9;
  if (ns >= 9.2e18) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

UploadPlan plan_upload(const ThrottleState& s, SysTime now, std::uint64_t length) {
  UploadPlan plan;
  bool probe = s.phase == ThrottlePhase::NoEstimate || s.throttled_uploads > kThrottledBeforeProbe ||
               older_than(s.last_upload_at, now, kStaleUpload) || older_than(s.last_probe_at, now, kStaleProbe) ||
               s.probe_next;
  if (!probe) plan.rate_limit = std::max<std::uint64_t>(1, saturating_u64(s.rate_estimate * kThrottledShare));
  double seconds = plan.probe() ? static_cast<double>(length) / kProbeDeadlineRate
                                : static_cast<double>(length) / static_cast<double>(plan.rate_limit) *
                                      kThrottledDeadlineFactor;
  plan.timeout = std::max<std::chrono::nanoseconds>(saturating_seconds(seconds), kMinDeadline);
  return plan;
}

void record_success(ThrottleState& s, const UploadPlan& plan, std::uint64_t length, std::chrono::nanoseconds elapsed,
                    SysTime now) {
  double elapsed_s = std::chrono::duration<double>(elapsed).count();
  if (!plan.probe()) {
    if (s.throttled_uploads != std::numeric_limits<std::uint32_t>::max()) ++s.throttled_uploads;
    s.last_upload_at = now;
    if (length > 0 && elapsed.count() > 0 &&
        elapsed_s >= kSlowFactor * static_cast<double>(length) / static_cast<double>(plan.rate_limit))
      s.probe_next = true;
    return;
  }
  if (s.last_upload_at && now >= *s.last_upload_at && now - *s.last_upload_at >= kStaleUpload)
    s.phase = ThrottlePhase::NoEstimate;
  s.throttled_uploads = 0;
  s.last_upload_at = now;
  s.last_probe_at = now;
  if (length < kMinSampleBytes || elapsed.count() <= 0) {
    if (s.phase != ThrottlePhase::NoEstimate) s.phase = ThrottlePhase::Estimated;
    return;
  }
  s.probe_next = false;
  double sample = static_cast<double>(length) / elapsed_s;
  if (s.phase == ThrottlePhase::NoEstimate) {
    s.rate_estimate = sample;
    s.phase = ThrottlePhase::Estimated;
    return;
  }
  if (s.phase == ThrottlePhase::Candidate && ratio(sample, s.candidate_rate) <= kConfirmRatio) {
    s.rate_estimate = sample;
    s.phase = ThrottlePhase::Estimated;
    return;
  }
  s.phase = ThrottlePhase::Estimated;
  double old = s.rate_estimate;
  s.rate_estimate = old + (sample - old) * kSmoothing;
  if (ratio(sample, old) >= kCandidateRatio) {
    s.phase = ThrottlePhase::Candidate;
    s.candidate_rate = sample;
    s.probe_next = true;
  }
}

RpcError record_failure(ThrottleState& s, const UploadPlan& plan, RpcError error) {
  if (plan.probe() && error.kind() == RpcError::Kind::Timeout) error = error.with_kind(RpcError::Kind::NetworkTooSlow);
  if (error.kind() == RpcError::Kind::Timeout || error.kind() == RpcError::Kind::NetworkTooSlow) s.probe_next = true;
  return error;
}

}  // namespace codebase_snapshot_rpc
