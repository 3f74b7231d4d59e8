// The schema of `state.db` and the migrations that bring a file to it.
//
// `PRAGMA user_version` holds the schema version: 0 for a new file, 1 (the
// only version) after the one migration. `check_schema_version` refuses a
// file written by a newer build; `apply` migrates under an exclusive `flock`
// on "state.db-migrate.lock", so two processes never migrate one file at
// once (a file already at version 1 never touches the lock). `run` is the
// general runner: scripts in order, the ones above the file's version run in
// one transaction that also sets the version.
//
// Thread safety: every function needs exclusive use of its connection.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "codebase_snapshot_state/connection.hpp"
#include "codebase_snapshot_state/state_error.hpp"

namespace codebase_snapshot_state {

inline constexpr std::string_view kMigrationsLogTarget = "codebase_snapshot_state::migrations";

namespace migrations {

// The script of schema version 1.
extern const std::string_view kSchemaVersion1;

// The migration lock file beside the database: "state.db-migrate.lock".
std::filesystem::path lock_path(const std::filesystem::path& database_path);

// Fails with `UnsupportedSchemaVersion` (after a warning) when the file's
// version is above 1; an unreadable or out-of-range version is `Storage`.
std::expected<void, StateError> check_schema_version(Connection& connection);

// Brings the file at `database_path` to version 1.
std::expected<void, StateError> apply(Connection& connection, const std::filesystem::path& database_path);

// Runs `scripts[version..]` in one deferred transaction and sets the version
// to `scripts.size()`; refuses a file whose version is above that. On failure
// the transaction is rolled back.
std::expected<void, MigrationError> run(Connection& connection, std::span<const std::string_view> scripts);

}  // namespace migrations
}  // namespace codebase_snapshot_state
