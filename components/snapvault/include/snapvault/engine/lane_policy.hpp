// The coordinator's lane scheduling: when each maintenance lane is due, how
// long the coordinator may sleep, when a running lane has overrun, and how
// long a failing lane waits.
//
// A `LaneTable` holds one `LaneSlot` per `MaintenanceLane` (scan,
// shadow_repack, blob_repack). A slot is Idle, Running (run id, thread,
// start), TimedOut (thread only: its results are stale) or Backoff (until).
// Failures climb the ladder 30, 60, 120, 300 s, then 600 s; one success
// resets it. An overrunning thread is never killed: it is marked TimedOut and
// reaped when its "finished" flag is set. Time comes from the configured
// monotonic clock, so tests drive the policy without sleeping.
//
// Thread safety: owned by the coordinator thread. A `LaneThread`'s finished
// flag is the only state shared with the lane thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "snapvault/engine/snapshotter_config.hpp"
#include "snapvault/maintenance/repack.hpp"

namespace snapvault {

using maintenance::MaintenanceLane;
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::size_t kLaneCount = 3;
inline constexpr std::chrono::seconds kScanSoftTimeout{600};
inline constexpr std::chrono::seconds kRepackSoftTimeout{1800};
inline constexpr std::chrono::seconds kBusyWaitCap{30};
inline constexpr std::chrono::seconds kAbortedShadowCooldown{21600};

// The ladder delay after `failures` consecutive failures (0 for none).
std::chrono::seconds backoff_delay(std::uint32_t failures);

// A lane thread and whether its body has returned.
struct LaneThread {
  LaneThread() = default;
  LaneThread(LaneThread&&) = default;
  LaneThread& operator=(LaneThread&& other) noexcept {
    detach();
    thread = std::move(other.thread);
    finished = std::move(other.finished);
    return *this;
  }
  // A lane still running when the coordinator unwinds is let go: a joinable
  // std::thread destroyed would end the whole process.
  ~LaneThread() { detach(); }

  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

  bool is_finished() const { return finished->load(std::memory_order_acquire); }
  // Lets the thread go on alone.
  void detach() {
    if (thread.joinable()) thread.detach();
  }
};

struct LaneIdle {};
struct LaneRunning {
  std::uint64_t run_id = 0;
  LaneThread thread;
  Instant start;
};
struct LaneTimedOut {
  LaneThread thread;
};
struct LaneBackoff {
  Instant until;
};
using LaneState = std::variant<LaneIdle, LaneRunning, LaneTimedOut, LaneBackoff>;

struct LaneSlot {
  std::optional<Instant> last_completed;
  LaneState state = LaneIdle{};
  std::uint64_t next_run_id = 0;
  std::uint32_t failures = 0;

  bool busy() const { return std::holds_alternative<LaneRunning>(state) || std::holds_alternative<LaneTimedOut>(state); }
  // None: never (a thread is busy).
  std::optional<Duration> time_until_due(Duration interval, Instant now) const;
};

class LaneTable {
 public:
  LaneTable(std::optional<std::chrono::seconds> scan_interval, std::optional<RepackPolicy> shadow_repack,
            std::optional<RepackPolicy> blob_repack, Instant now);

  LaneSlot& slot(MaintenanceLane lane) { return slots_[static_cast<std::size_t>(lane)]; }
  const LaneSlot& slot(MaintenanceLane lane) const { return slots_[static_cast<std::size_t>(lane)]; }
  const std::optional<RepackPolicy>& policy(MaintenanceLane lane) const;

  bool scan_requested = false;
  bool blob_repack_in_flight = false;

  // The coordinator's select timeout; none: wait without a deadline.
  std::optional<Duration> wait_time(Instant now) const;
  // Marks overrun lanes TimedOut and reaps finished TimedOut threads.
  void sweep_timeouts(Instant now);
  // The lanes to launch now, in launch order.
  std::vector<MaintenanceLane> due(Instant now);

  void start_running(MaintenanceLane lane, std::uint64_t run_id, LaneThread thread, Instant now);
  void enter_backoff(MaintenanceLane lane, Instant now);
  // A skipped or finished repack: Idle without touching `failures`.
  void complete(MaintenanceLane lane, Instant now);
  // A successful result: Idle, failures reset.
  void succeed(MaintenanceLane lane, Instant now);
  // The six-hour cooldown after a shadow repack whose refresh was refused.
  void abort_shadow_repack(Instant now);
  // Whether a result of `run_id` belongs to the lane's current run.
  bool is_current(MaintenanceLane lane, std::uint64_t run_id) const;
  // The threads still working, in lane order; every lane becomes Idle.
  std::vector<LaneThread> shutdown();

 private:
  std::optional<Duration> interval(MaintenanceLane lane) const;

  std::array<LaneSlot, kLaneCount> slots_;
  std::optional<std::chrono::seconds> scan_interval_;
  std::optional<RepackPolicy> shadow_repack_;
  std::optional<RepackPolicy> blob_repack_;
};

}  // namespace snapvault
