// What lane threads send back to the coordinator, and the harness every lane
// thread runs in.
//
// Each `LaneResult` names its lane and run id; the coordinator accepts only
// results of a lane's current run. `ScanPatch` is a finished scan,
// `RefreshRequest` a repack asking the coordinator to see its new packs
// before it deletes the old ones (the answer travels on a one-slot channel:
// false = refreshed, true = refresh failed), `RepackDone` a repack's end and
// `LaneFailed` a lane whose work failed or threw.
//
// Thread safety: results are plain values moved between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/log_dispatch.hpp"
#include "snapvault/maintenance/repack.hpp"

namespace snapvault {

using maintenance::MaintenanceLane;
using maintenance::RepackTarget;

struct ScanPatch {
  std::vector<std::string> changed;
  std::vector<std::string> discovered;
  std::uint64_t epoch = 0;
  std::uint64_t entries_scanned = 0;
  std::uint64_t changed_detected = 0;
  std::uint64_t files_discovered = 0;
};

namespace workers {
// How one repack lane run ended.
struct RepackOutcome {
  enum class Kind : std::uint64_t { Noop = 0, Completed = 1, Aborted = 2 };
  Kind kind = Kind::Noop;
  std::uint64_t packs_merged = 0;
  std::uint64_t objects_written = 0;
  std::uint64_t remaining_packs = 0;
  RepackTarget target = RepackTarget::Shadow;
};
}  // namespace workers

struct RefreshRequest {
  base::chan::Sender<bool> ack;
};
struct RepackDone {
  workers::RepackOutcome outcome;
};
struct LaneFailed {
  std::string error;
};

struct LaneResult {
  MaintenanceLane lane = MaintenanceLane::Scan;
  std::uint64_t run_id = 0;
  std::variant<ScanPatch, RefreshRequest, RepackDone, LaneFailed> value;
};

using LaneResultSender = base::chan::Sender<LaneResult>;

// The text of a thrown exception: its what() for a std::exception, else
// "unknown panic".
std::string panic_message(std::exception_ptr error);

// Runs `body` on the lane thread with `dispatcher` as the thread's default;
// an exception becomes a logged `LaneFailed` ("worker panicked: ...") sent
// on `guard`. Nothing escapes.
void run_lane_harness(MaintenanceLane lane, std::uint64_t run_id, std::shared_ptr<base::log::Dispatcher> dispatcher,
                      const LaneResultSender& guard, const std::function<void()>& body);

}  // namespace snapvault
