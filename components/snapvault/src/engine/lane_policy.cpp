#include "snapvault/engine/lane_policy.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "base/log.hpp"
#include "base/metrics.hpp"

namespace snapvault {

namespace {

constexpr std::string_view kTarget = "snapvault::engine::coordinator::policy";
constexpr std::array<MaintenanceLane, kLaneCount> kLanes = {MaintenanceLane::Scan, MaintenanceLane::ShadowRepack,
                                                            MaintenanceLane::BlobRepack};

Duration since(Instant earlier, Instant now) { return now > earlier ? now - earlier : Duration::zero(); }

Instant saturating_add(Instant at, Duration d) {
  if (d > Instant::max() - at) return Instant::max();
  return at + d;
}

std::chrono::seconds soft_timeout(MaintenanceLane lane) {
  return lane == MaintenanceLane::Scan ? kScanSoftTimeout : kRepackSoftTimeout;
}

bool startable(const LaneSlot& slot) {
  return std::holds_alternative<LaneIdle>(slot.state) || std::holds_alternative<LaneBackoff>(slot.state);
}

void detach_thread(LaneState& state) {
  if (auto* running = std::get_if<LaneRunning>(&state)) running->thread.detach();
  if (auto* timed_out = std::get_if<LaneTimedOut>(&state)) timed_out->thread.detach();
}

}  // namespace

std::chrono::seconds backoff_delay(std::uint32_t failures) {
  static constexpr std::array<std::int64_t, 5> kLadder = {0, 30, 60, 120, 300};
  if (failures > 4) return std::chrono::seconds(600);
  return std::chrono::seconds(kLadder[failures]);
}

std::optional<Duration> LaneSlot::time_until_due(Duration interval, Instant now) const {
  if (busy()) return std::nullopt;
  if (const auto* backoff = std::get_if<LaneBackoff>(&state))
    return backoff->until > now ? backoff->until - now : Duration::zero();
  if (!last_completed) return Duration::zero();
  const Duration elapsed = since(*last_completed, now);
  return elapsed >= interval ? Duration::zero() : interval - elapsed;
}

LaneTable::LaneTable(std::optional<std::chrono::seconds> scan_interval, std::optional<RepackPolicy> shadow_repack,
                     std::optional<RepackPolicy> blob_repack, Instant now)
    : scan_interval_(scan_interval), shadow_repack_(std::move(shadow_repack)), blob_repack_(std::move(blob_repack)) {
  slot(MaintenanceLane::Scan).last_completed = now;
}

const std::optional<RepackPolicy>& LaneTable::policy(MaintenanceLane lane) const {
  return lane == MaintenanceLane::BlobRepack ? blob_repack_ : shadow_repack_;
}

std::optional<Duration> LaneTable::interval(MaintenanceLane lane) const {
  if (lane == MaintenanceLane::Scan) {
    if (!scan_interval_) return std::nullopt;
    return Duration(*scan_interval_);
  }
  const auto& p = policy(lane);
  if (!p) return std::nullopt;
  return Duration(p->interval);
}

std::optional<Duration> LaneTable::wait_time(Instant now) const {
  if (scan_requested && startable(slot(MaintenanceLane::Scan))) return Duration::zero();
  std::optional<Duration> wait;
  bool any_busy = false;
  for (auto lane : kLanes) {
    const auto& s = slot(lane);
    any_busy = any_busy || s.busy();
    const auto every = interval(lane);
    if (!every) continue;
    if (auto due = s.time_until_due(*every, now)) wait = wait ? std::min(*wait, *due) : *due;
  }
  if (any_busy) wait = wait ? std::min<Duration>(*wait, kBusyWaitCap) : Duration(kBusyWaitCap);
  return wait;
}

void LaneTable::sweep_timeouts(Instant now) {
  for (auto lane : kLanes) {
    auto& s = slot(lane);
    const std::string name(maintenance::display(lane));
    if (auto* running = std::get_if<LaneRunning>(&s.state); running && since(running->start, now) > soft_timeout(lane)) {
      base::metrics::counter("codebase_snapshot.client.maintenance.worker_timeout", {{"lane", name}}).increment(1);
      LOG_WARN(kTarget, "Worker exceeded soft timeout, transitioning to TimedOut", {"lane", name});
      s.failures = s.failures == std::numeric_limits<std::uint32_t>::max() ? s.failures : s.failures + 1;
      LaneThread thread = std::move(running->thread);
      s.state = LaneTimedOut{std::move(thread)};
    }
    if (auto* timed_out = std::get_if<LaneTimedOut>(&s.state); timed_out && timed_out->thread.is_finished()) {
      if (timed_out->thread.thread.joinable()) timed_out->thread.thread.join();
      LOG_INFO(kTarget, "Timed-out worker has exited, lane transitioning to backoff", {"lane", name});
      s.state = LaneBackoff{saturating_add(now, backoff_delay(s.failures))};
      if (lane == MaintenanceLane::BlobRepack) blob_repack_in_flight = false;
    }
  }
}

std::vector<MaintenanceLane> LaneTable::due(Instant now) {
  std::vector<MaintenanceLane> out;
  auto& scan = slot(MaintenanceLane::Scan);
  if (scan_requested && startable(scan)) {
    scan_requested = false;
    out.push_back(MaintenanceLane::Scan);
  }
  auto is_due = [&](MaintenanceLane lane) {
    const auto every = interval(lane);
    const auto& s = slot(lane);
    if (!every || !startable(s)) return false;
    auto left = s.time_until_due(*every, now);
    return left && *left == Duration::zero();
  };
  if (is_due(MaintenanceLane::BlobRepack) && !blob_repack_in_flight) out.push_back(MaintenanceLane::BlobRepack);
  if (is_due(MaintenanceLane::ShadowRepack)) out.push_back(MaintenanceLane::ShadowRepack);
  if (is_due(MaintenanceLane::Scan) && std::find(out.begin(), out.end(), MaintenanceLane::Scan) == out.end())
    out.push_back(MaintenanceLane::Scan);
  return out;
}

void LaneTable::start_running(MaintenanceLane lane, std::uint64_t run_id, LaneThread thread, Instant now) {
  slot(lane).state = LaneRunning{run_id, std::move(thread), now};
  if (lane == MaintenanceLane::BlobRepack) blob_repack_in_flight = true;
}

void LaneTable::enter_backoff(MaintenanceLane lane, Instant now) {
  auto& s = slot(lane);
  if (s.failures != std::numeric_limits<std::uint32_t>::max()) ++s.failures;
  detach_thread(s.state);
  s.state = LaneBackoff{saturating_add(now, backoff_delay(s.failures))};
  if (lane == MaintenanceLane::BlobRepack) blob_repack_in_flight = false;
}

void LaneTable::complete(MaintenanceLane lane, Instant now) {
  auto& s = slot(lane);
  detach_thread(s.state);
  s.state = LaneIdle{};
  s.last_completed = now;
  if (lane == MaintenanceLane::BlobRepack) blob_repack_in_flight = false;
}

void LaneTable::succeed(MaintenanceLane lane, Instant now) {
  complete(lane, now);
  slot(lane).failures = 0;
}

void LaneTable::abort_shadow_repack(Instant now) {
  auto& s = slot(MaintenanceLane::ShadowRepack);
  base::metrics::counter("codebase_snapshot.client.repack.shadow_refresh_abort_long_backoff").increment(1);
  LOG_WARN("snapvault::engine::coordinator",
           "Shadow repack refresh aborted — applying extended repack cooldown to limit duplicate pack retention");
  if (s.failures != std::numeric_limits<std::uint32_t>::max()) ++s.failures;
  detach_thread(s.state);
  s.state = LaneBackoff{saturating_add(now, kAbortedShadowCooldown)};
}

bool LaneTable::is_current(MaintenanceLane lane, std::uint64_t run_id) const {
  const auto* running = std::get_if<LaneRunning>(&slot(lane).state);
  return running != nullptr && running->run_id == run_id;
}

std::vector<LaneThread> LaneTable::shutdown() {
  std::vector<LaneThread> threads;
  for (auto lane : kLanes) {
    auto& s = slot(lane);
    if (auto* running = std::get_if<LaneRunning>(&s.state)) threads.push_back(std::move(running->thread));
    else if (auto* timed_out = std::get_if<LaneTimedOut>(&s.state)) threads.push_back(std::move(timed_out->thread));
    else continue;
    s.state = LaneIdle{};
  }
  blob_repack_in_flight = false;
  return threads;
}

}  // namespace snapvault
