// The adaptive upload throttle of chunk uploads, and the clocks it reads.
//
// Occasional unthrottled uploads (probes) of at least 1 MiB measure the
// throughput; a smoothed estimate of it is kept, and every other upload is
// sent at 15 % of the estimate (the rate travels to the pacing layer as a
// request header). `plan_upload` makes the per-upload decision and deadline,
// `record_success` / `record_failure` update the state afterwards. These are
// pure functions over `ThrottleState`: the caller holds its mutex around them
// and the upload semaphore around the whole upload.
//
// Wall-clock times decide what is "old"; the upload's duration comes from the
// monotonic clock. Both come from `Clocks`, which tests replace.
//
// Thread safety: `ThrottleState` is guarded by its owner's mutex; `Clocks`
// implementations must be callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "codebase_snapshot_rpc/rpc_error.hpp"

namespace codebase_snapshot_rpc {

class Clocks {
 public:
  virtual ~Clocks() = default;
  virtual std::chrono::system_clock::time_point wall() const { return std::chrono::system_clock::now(); }
  virtual std::chrono::steady_clock::time_point monotonic() const { return std::chrono::steady_clock::now(); }
};

enum class ThrottlePhase { NoEstimate, Estimated, Candidate };

struct ThrottleState {
  ThrottlePhase phase = ThrottlePhase::NoEstimate;
  double rate_estimate = 0;   // bytes per second
  double candidate_rate = 0;  // bytes per second
  std::optional<std::chrono::system_clock::time_point> last_upload_at;
  std::optional<std::chrono::system_clock::time_point> last_probe_at;
  std::uint32_t throttled_uploads = 0;
  bool probe_next = false;
};

struct UploadPlan {
  std::uint64_t rate_limit = 0;  // bytes per second; 0 is a probe
  std::chrono::nanoseconds timeout{};
  bool probe() const { return rate_limit == 0; }
};

UploadPlan plan_upload(const ThrottleState& state, std::chrono::system_clock::time_point now, std::uint64_t length);
void record_success(ThrottleState& state, const UploadPlan& plan, std::uint64_t length,
                    std::chrono::nanoseconds elapsed, std::chrono::system_clock::time_point now);
// Turns a probe's Timeout into NetworkTooSlow and marks the next upload as a
// probe after a Timeout or NetworkTooSlow; returns the error to report.
RpcError record_failure(ThrottleState& state, const UploadPlan& plan, RpcError error);

// Seconds (possibly fractional, possibly huge) as a duration, saturating.
std::chrono::nanoseconds saturating_seconds(double seconds);

}  // namespace codebase_snapshot_rpc
