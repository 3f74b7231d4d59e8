// The coordinator loop: the rest of a snapshotter worker's life after its
// start-up.
//
// One thread does two jobs: it executes `SnapshotterCommand`s strictly one
// after another (at most 65 per pass before the lanes are looked at again),
// and it runs the maintenance lanes (scan, shadow repack, blob repack) on
// threads of their own ("snapvault-scan", "snapvault-shadow_repack" and
// "snapvault-blob_repack", cut to 15 bytes), deciding when each is due by the
// policy of lane_policy.hpp and applying their `LaneResult`s. Every snapshot
// request raises the scan epoch, so a scan that overlapped it is dropped and
// started again. On shut-down each running lane is given 5 seconds to finish
// and is then abandoned; abandoned lanes own everything they touch.
//
// Thread safety: `run` is called on the worker thread that owns the
// `Snapshotter`; lanes share nothing mutable with it.
#pragma once

#include "snapvault/engine/snapshotter.hpp"
#include "snapvault/engine/worker.hpp"

namespace snapvault {

class Coordinator {
 public:
  // Returns when the command channel closed or a `Run` closure threw; the
  // receiver (and any commands still queued) is dropped before returning.
  static void run(Snapshotter& snapshotter, CommandReceiver commands);
};

}  // namespace snapvault
