#include "codebase_snapshot_state/migrations.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "base/lock_file.hpp"
#include "base/log.hpp"

namespace codebase_snapshot_state::migrations {

const std::string_view kSchemaVersion1 = R"sql(CREATE TABLE IF NOT EXISTS h_ref (
    codebase_uuid BLOB NOT NULL,
    name          BLOB NOT NULL,
    target_oid    BLOB NOT NULL,
    PRIMARY KEY (codebase_uuid, name)
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS h_commit (
    id               INTEGER PRIMARY KEY,
    codebase_uuid    BLOB NOT NULL,
    oid              BLOB NOT NULL,
    done             INTEGER NOT NULL DEFAULT 0 CHECK (done IN (0, 1)),
    is_tip           INTEGER NOT NULL DEFAULT 0 CHECK (is_tip IN (0, 1)),
    batch_id         INTEGER,
    retry_after      INTEGER,
    UNIQUE (codebase_uuid, oid)
) STRICT;

CREATE INDEX IF NOT EXISTS idx_h_commit_pending
    ON h_commit (codebase_uuid, is_tip DESC, id DESC)
    WHERE done = 0 AND batch_id IS NULL;

CREATE INDEX IF NOT EXISTS idx_h_commit_batch
    ON h_commit (codebase_uuid, batch_id)
    WHERE batch_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS h_checkpoint (
    codebase_uuid       BLOB PRIMARY KEY,
    commit_id           BLOB NOT NULL,
    kind                INTEGER NOT NULL CHECK (kind IN (0, 1)),
    last_path           BLOB,
    base_tree_id        BLOB,
    started_at          INTEGER NOT NULL
) STRICT, WITHOUT ROWID;)sql";

namespace {

std::expected<std::int64_t, SqliteError> read_user_version(Connection& connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SqliteError{SQLITE_ERROR, "PRAGMA user_version returned no row"});
  return statement->integer(0);
}

// The version as the schema check reads it: an unsigned 32-bit number.
std::expected<std::uint32_t, SqliteError> read_schema_version(Connection& connection) {
  auto version = read_user_version(connection);
  if (!version) return std::unexpected(version.error());
  if (*version < 0 || *version > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        SqliteError{SQLITE_RANGE, fmt::format("integral value out of range at index 0: {}", *version)});
  }
  return static_cast<std::uint32_t>(*version);
}

}  // namespace

std::filesystem::path lock_path(const std::filesystem::path& database_path) {
  return database_path.native() + "-migrate.lock";
}

std::expected<void, StateError> check_schema_version(Connection& connection) {
  auto version = read_schema_version(connection);
  if (!version) return std::unexpected(version.error());
  if (*version <= kSupportedSchemaVersion) return {};
  LOG_WARN(kMigrationsLogTarget, "on-disk schema version exceeds supported version", {"found", *version},
           {"supported", kSupportedSchemaVersion});
  return std::unexpected(StateError::UnsupportedSchemaVersion{*version, kSupportedSchemaVersion});
}

std::expected<void, StateError> apply(Connection& connection, const std::filesystem::path& database_path) {
  auto version = read_schema_version(connection);
  if (!version) return std::unexpected(version.error());
  if (*version == kSupportedSchemaVersion) return {};
  LOG_INFO(kMigrationsLogTarget, "applying schema migrations", {"from_version", *version},
           {"to_version", kSupportedSchemaVersion});

  std::filesystem::path lock_file_path = lock_path(database_path);
  auto attempt = base::LockFile::try_acquire(lock_file_path);
  if (!attempt) return std::unexpected(IoError::from_errno(attempt.error().error_number));
  std::optional<base::LockFile> lock = std::move(*attempt);
  if (!lock) {
    LOG_WARN(kMigrationsLogTarget, "waiting for migration lock", {"path", lock_file_path.string()});
    auto waited = base::LockFile::acquire(lock_file_path);
    if (!waited) return std::unexpected(IoError::from_errno(waited.error().error_number));
    lock = std::move(*waited);
  }

  static constexpr std::string_view kScripts[] = {kSchemaVersion1};
  auto migrated = run(connection, kScripts);
  if (!migrated) return std::unexpected(std::move(migrated.error()));
  return {};  // dropping `lock` releases it
}

std::expected<void, MigrationError> run(Connection& connection, std::span<const std::string_view> scripts) {
  auto sqlite_failure = [](SqliteError error) {
    return std::unexpected(MigrationError{MigrationError::Kind::Sqlite, std::move(error)});
  };
  auto version = read_user_version(connection);
  if (!version) return sqlite_failure(version.error());
  const auto target = static_cast<std::int64_t>(scripts.size());
  if (*version > target || *version < 0) {
    return std::unexpected(MigrationError{MigrationError::Kind::TooFarAhead, {}, *version, target});
  }
  if (*version == target) return {};

  if (auto begun = connection.execute_batch("BEGIN DEFERRED"); !begun) return sqlite_failure(begun.error());
  auto body = [&]() -> std::expected<void, SqliteError> {
    for (auto i = static_cast<std::size_t>(*version); i < scripts.size(); ++i) {
      if (auto done = connection.execute_batch(scripts[i]); !done) return done;
    }
    if (auto set = connection.execute_batch(fmt::format("PRAGMA user_version = {}", target)); !set) return set;
    return connection.execute_batch("COMMIT");
  }();
  if (!body) {
    if (connection.in_transaction()) (void)connection.execute_batch("ROLLBACK");
    return sqlite_failure(body.error());
  }
  return {};
}

}  // namespace codebase_snapshot_state::migrations
