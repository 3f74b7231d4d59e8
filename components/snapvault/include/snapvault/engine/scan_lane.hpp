// The scan lane: one background pass that finds every difference between a
// copy of the secondary index and the worktree (entries whose stat data no
// longer match, files the index lacks) and reports it as a `ScanPatch`.
//
// The job owns its copy of the index, so the coordinator keeps serving
// commands meanwhile; the epoch tells it whether the copy was outdated by a
// snapshot taken during the scan.
//
// Thread safety: the body runs on its own lane thread and shares only the
// read-only ignore matcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "snapvault/engine/lane_result.hpp"
#include "snapvault/ignore/stack.hpp"
#include "snapvault/index/git_index.hpp"

namespace snapvault {

struct ScanJob {
  std::vector<index::IndexEntry> entries;
  std::string paths;
  std::optional<std::uint32_t> timestamp;
  IgnoreContext context;
  std::uint64_t epoch = 0;
  std::uint64_t run_id = 0;
  std::size_t walker_threads = 2;  // of the discovery walk
};

// Sends one `ScanPatch` (or `LaneFailed`) on `sender`; throws only what the
// harness catches.
void run_scan_worker(ScanJob job, const LaneResultSender& sender);

}  // namespace snapvault
