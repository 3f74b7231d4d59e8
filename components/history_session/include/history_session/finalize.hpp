// Settling the batch of one history cycle in `state.db`.
//
// After an upload that succeeded (or was not needed, or had no pack) the
// batch's commits are marked done; after a failed upload they go back to the
// pending queue and the codebase's walk checkpoint is deleted, so the next
// cycle walks those commits again from the start. One "BEGIN IMMEDIATE"
// transaction either way; whatever fails is rolled back before the
// connection is let go.
//
// Thread safety: blocking; holds the connection for the whole transaction.
// Never call it on a runtime worker.
#pragma once

#include <cstdint>
#include <expected>

#include "codebase_snapshot_state/connection.hpp"
#include "codebase_snapshot_state/history_tables.hpp"
#include "codebase_snapshot_state/state_error.hpp"

namespace history_session {

std::expected<void, codebase_snapshot_state::StateError> finalize_history_batch(
    codebase_snapshot_state::StateConnection& state, const codebase_snapshot_state::CodebaseUuid& codebase,
    std::int64_t batch_id, bool release);

}  // namespace history_session
