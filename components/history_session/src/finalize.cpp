#include "history_session/finalize.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <string_view>

#include "codebase_snapshot_state/migrations.hpp"
#include "codebase_snapshot_state/state_db.hpp"

namespace history_session {
namespace {

using codebase_snapshot_state::Connection;
using codebase_snapshot_state::SqliteError;
using codebase_snapshot_state::StateError;
namespace state_db = codebase_snapshot_state::state_db;

// The texts are statement-cache keys: their layout is part of them.
constexpr std::string_view kMarkDone =
    "UPDATE h_commit\n"
    "                    SET done = 1, batch_id = NULL\n"
    "                    WHERE codebase_uuid = ?1 AND batch_id = ?2";
constexpr std::string_view kRelease =
    "UPDATE h_commit\n"
    "                    SET batch_id = NULL\n"
    "                    WHERE codebase_uuid = ?1 AND batch_id = ?2";
constexpr std::string_view kDeleteCheckpoint = "DELETE FROM h_checkpoint WHERE codebase_uuid = ?1";

constexpr std::string_view kPrepareLabel = "prepare finalize_history_batch";
constexpr std::string_view kExecuteLabel = "execute finalize_history_batch";

// Runs one cached statement with the codebase (and, when given, the batch).
std::expected<void, StateError> run(Connection& connection, std::string_view sql, int parameters,
                                    const codebase_snapshot_state::CodebaseUuid& codebase, std::int64_t batch_id) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(state_db::storage_error(kPrepareLabel, std::move(statement.error())));
  if (statement->parameter_count() != parameters)
    return std::unexpected(state_db::storage_error(
        kExecuteLabel, SqliteError{SQLITE_RANGE, fmt::format("statement expects {} parameters, not {}", statement->parameter_count(), parameters)}));
  auto done = statement->bind_blob(1, codebase);
  if (done && parameters == 2) done = statement->bind_int64(2, batch_id);
  if (done) done = statement->run();
  if (!done) return std::unexpected(state_db::storage_error(kExecuteLabel, std::move(done.error())));
  return {};
}

std::expected<void, StateError> settle(Connection& connection, const codebase_snapshot_state::CodebaseUuid& codebase,
                                       std::int64_t batch_id, bool release) {
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) return std::unexpected(StateError(begun.error()));
  if (auto checked = codebase_snapshot_state::migrations::check_schema_version(connection); !checked)
    return std::unexpected(checked.error());
  if (auto updated = run(connection, release ? kRelease : kMarkDone, 2, codebase, batch_id); !updated)
    return std::unexpected(updated.error());
  if (release) {
    if (auto deleted = run(connection, kDeleteCheckpoint, 1, codebase, batch_id); !deleted)
      return std::unexpected(deleted.error());
  }
  if (auto committed = connection.execute_batch("COMMIT"); !committed)
    return std::unexpected(StateError(committed.error()));
  return {};
}

}  // namespace

std::expected<void, StateError> finalize_history_batch(codebase_snapshot_state::StateConnection& state,
                                                       const codebase_snapshot_state::CodebaseUuid& codebase,
                                                       std::int64_t batch_id, bool release) {
  auto connection = state.lock();
  auto settled = settle(*connection, codebase, batch_id, release);
  // Never hand the connection on inside a transaction.
  if (!settled && connection->in_transaction()) (void)connection->execute_batch("ROLLBACK");
  // The cycle is over. The pages its statements read stay cached by the
  // connection, and those of later cycles join them until the cache is
  // full: idle memory would climb over the first cycles, with the cached
  // pages pinning the freed memory of each cycle around them. They are in
  // the system's file cache and cheap to read again; a failure here frees
  // less and is no fault of the batch.
  (void)connection->execute_batch("PRAGMA shrink_memory");
  return settled;
}

}  // namespace history_session
