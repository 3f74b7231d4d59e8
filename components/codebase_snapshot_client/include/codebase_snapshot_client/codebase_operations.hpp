// The snapshot client's operations on one registered codebase that run on
// its worker: marking a commit registered, generating an upload pack and
// cleaning one up. Each looks the codebase up in the manager's table, sends
// one closure to the codebase's worker and awaits its answer, so it runs in
// order with the snapshots of that codebase.
//
// Errors: `CodebaseNotFound` for a uuid that is not registered (or whose
// worker has ended), `WorkerChannelClosed` when the worker goes away before
// answering, `Operation` for the closure's own failure.
//
// Thread safety: the tasks run on the shared runtime's workers; the manager
// may be used concurrently.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "codebase_snapshot_client/packfile.hpp"
#include "codebase_snapshot_client/registration_refs.hpp"
#include "codebase_snapshot_manager/manager.hpp"

namespace codebase_snapshot_client {

using codebase_snapshot_manager::CodebaseSnapshotManager;
using codebase_snapshot_manager::ManagerError;

base::rt::Task<std::expected<AdvanceResult, ManagerError>> mark_registered(const CodebaseSnapshotManager& manager,
                                                                          std::string codebase_uuid,
                                                                          std::string commit_id);

base::rt::Task<std::expected<std::optional<GeneratedPackfile>, ManagerError>> generate_packfile(
    const CodebaseSnapshotManager& manager, std::string codebase_uuid);

base::rt::Task<std::expected<void, ManagerError>> cleanup_packfile(const CodebaseSnapshotManager& manager,
                                                                   std::string codebase_uuid, std::string path);

// How `generatePackfileV2` reports an outcome.
enum class GeneratePackfileStatus : std::uint8_t { Ready, NoWork, TooManyPending, Corrupt, IoError };

// The status of a failed generation: too many pending commits, a state that
// cannot be read as it should (an unknown codebase included), or I/O.
GeneratePackfileStatus packfile_failure_status(const ManagerError& error);

}  // namespace codebase_snapshot_client
