// The commit loop of one history cycle.
//
// `pack_source` runs inside the cycle step's transaction: it resumes the
// stored checkpoint or takes commits from the codebase's queue (preferring
// the first parent of the commit it completed last), writes each commit
// object and, through the tree walk, the objects the commit adds, assigns
// completed commits to the batch and queues their parents, defers failed
// commits with a retry time and stops at the first exhausted budget. It then
// finishes, names and hashes the pack.
//
// Thread safety: runs on the cycle step's thread, which holds the connection.
#pragma once

#include <git2.h>

#include <expected>
#include <filesystem>

#include "codebase_snapshot_history/cycle.hpp"
#include "codebase_snapshot_state/connection.hpp"

namespace codebase_snapshot_history::history {

std::expected<CycleOutput, CycleError> pack_source(const CodebaseUuid& codebase, git_repository& repo,
                                                   codebase_snapshot_state::Connection& connection,
                                                   std::int64_t batch_id, const std::filesystem::path& pack_dir,
                                                   const CycleConfig& config, MonotonicTime start,
                                                   const CycleClocks& clocks);

}  // namespace codebase_snapshot_history::history
