// Component map (codebase_snapshot_state): the history upload's state.db.
//   state_db.hpp        the opening sequence, configuration, live lock, recovery
//   connection.hpp      the connection, its statement cache, the shared handle
//   migrations.hpp      the schema, its version check and migration
//   history_tables.hpp  the operations on h_ref, h_commit and h_checkpoint
//   state_error.hpp     the component's error
// Data flow: a history session opens one `StateConnectionRef` with `connect`;
// its cycle step and batch finalisation lock it for one transaction each and
// call the table operations inside.
// Thread safety: `StateConnection` may be shared; all else takes a locked
// connection.
//
// Opening `state.db`: where it lives, how a connection is configured, and the
// crash recovery that runs when a connection opens.
//
// The database of the commit-history upload is `<snapshots base>/state/
// state.db`, in WAL journal mode. `connect` runs the whole opening sequence
// of a history session: the directory is created, the connection opened,
// `configure`d, the schema version checked and migrated (migrations.hpp), and
// `open` finishes with crash recovery; the first failure closes the
// connection and is returned.
//
// Crash recovery releases the batches left in flight by a process that died
// (rows not done but in a batch) and deletes every walk checkpoint. It must
// not run while any other connection to the file is open, or it would
// release that connection's live batch. So every connection holds a shared
// `flock` on "state.db-live.lock" for its life; recovery runs only when it
// can take that lock exclusively without waiting (then downgrades it to
// shared), and is skipped otherwise.
//
// Thread safety: `configure` serialises itself across the process; the other
// functions need exclusive use of the connection they are given.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "codebase_snapshot_state/connection.hpp"
#include "codebase_snapshot_state/state_error.hpp"

namespace codebase_snapshot_state {

inline constexpr std::string_view kDatabaseLogTarget = "codebase_snapshot_state::database";

namespace state_db {

// <snapshots_base_dir>/state/state.db
std::filesystem::path database_path(const std::filesystem::path& snapshots_base_dir);
// The live lock file beside the database: "state.db-live.lock".
std::filesystem::path live_lock_path(const std::filesystem::path& database_path);

// The opening sequence of a history session's connection.
std::expected<StateConnectionRef, StateError> connect(const std::filesystem::path& snapshots_base_dir);

// busy_timeout 5000 ms (first, so that a writer of another connection is
// waited for), auto_vacuum INCREMENTAL (before any table exists),
// journal_mode WAL (confirmed), synchronous NORMAL.
std::expected<void, StateError> configure(Connection& connection);

// Takes the live lock (running crash recovery when no other connection is
// open), then returns free pages to the file system.
std::expected<void, StateError> open(Connection& connection);

// A failed statement: `Storage` holding the label and the SQLite error.
StateError storage_error(std::string_view label, SqliteError error);

}  // namespace state_db
}  // namespace codebase_snapshot_state
