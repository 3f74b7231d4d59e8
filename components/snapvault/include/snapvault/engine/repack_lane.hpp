// The repack lanes: the geometric repack of the shadow repository's packs
// (target shadow) or of the shared blob store's packs (target blob, under
// the shared root's "maintenance.lock", which is never waited for).
//
// The worker writes the merged pack, asks the coordinator to refresh its
// view (`RefreshRequest`) and deletes the merged-away packs only after a
// "refreshed" answer; a refused or unanswered refresh keeps every pack and
// ends the run `Aborted`.
//
// Thread safety: the worker runs on its own lane thread and touches only the
// pack directory on disk; the lock travels with the job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "snapvault/engine/lane_result.hpp"
#include "snapvault/engine/snapshotter_config.hpp"
#include "snapvault/file_lock.hpp"

namespace snapvault {

struct RepackJob {
  std::filesystem::path pack_dir;
  RepackPolicy policy;
  std::optional<FileLock> maintenance_lock;  // blob only
  std::uint64_t run_id = 0;
  RepackTarget target = RepackTarget::Shadow;
};

inline MaintenanceLane lane_of(RepackTarget target) {
  return target == RepackTarget::Shadow ? MaintenanceLane::ShadowRepack : MaintenanceLane::BlobRepack;
}

// Index files ("*.idx") in `dir`; 0 when it cannot be read.
std::uint64_t count_pack_indexes(const std::filesystem::path& dir);

// Sends at most one `RefreshRequest`, then one `RepackDone` or `LaneFailed`.
void run_repack_worker(RepackJob job, const LaneResultSender& sender);

}  // namespace snapvault
