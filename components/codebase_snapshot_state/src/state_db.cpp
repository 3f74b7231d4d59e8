#include "codebase_snapshot_state/state_db.hpp"

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/lock_file.hpp"
#include "base/log.hpp"
#include "codebase_snapshot_state/migrations.hpp"

namespace codebase_snapshot_state::state_db {

namespace {

constexpr std::string_view kClearOrphanBatches =
    "UPDATE h_commit\n"
    "                SET batch_id = NULL\n"
    "                WHERE batch_id IS NOT NULL AND done = 0";

bool is_wal(std::string_view mode) {
  return mode.size() == 3 && std::tolower(static_cast<unsigned char>(mode[0])) == 'w' &&
         std::tolower(static_cast<unsigned char>(mode[1])) == 'a' &&
         std::tolower(static_cast<unsigned char>(mode[2])) == 'l';
}

std::expected<std::string, SqliteError> set_journal_mode_wal(Connection& connection) {
  auto statement = connection.prepare("PRAGMA journal_mode = WAL");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::string();
  auto mode = statement->text(0);
  if (!mode) return std::unexpected(mode.error());
  return std::string(*mode);
}

// Runs one recovery statement outside the statement cache; the rows it
// changed.
std::expected<std::int64_t, StateError> execute_counted(Connection& connection, std::string_view label,
                                                        std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(storage_error(label, statement.error()));
  if (auto ran = statement->run(); !ran) return std::unexpected(storage_error(label, ran.error()));
  return connection.changes();
}

// Releases every batch left in flight and drops every checkpoint. A pack
// that held only commits already assigned elsewhere assigns no row, so even
// when no batch was released a checkpoint may point past objects that were
// never sent: all checkpoints go whenever recovery runs.
std::expected<void, StateError> recover(Connection& connection) {
  auto batches_cleared = execute_counted(connection, "clear orphan batches", kClearOrphanBatches);
  if (!batches_cleared) return std::unexpected(std::move(batches_cleared.error()));
  auto checkpoints_cleared = execute_counted(connection, "clear orphan checkpoints", "DELETE FROM h_checkpoint");
  if (!checkpoints_cleared) return std::unexpected(std::move(checkpoints_cleared.error()));
  if (*batches_cleared != 0 || *checkpoints_cleared != 0) {
    LOG_INFO(kDatabaseLogTarget, "cleared orphan batches and checkpoints from previous crash",
             {"batches_cleared", *batches_cleared}, {"checkpoints_cleared", *checkpoints_cleared});
  }
  return {};
}

StateError io_error(const base::LockFileError& error) { return IoError::from_errno(error.error_number); }
StateError io_error(std::error_code code) { return IoError::from_errno(code.value()); }

}  // namespace

std::filesystem::path database_path(const std::filesystem::path& snapshots_base_dir) {
  return snapshots_base_dir / "state" / "state.db";
}

std::filesystem::path live_lock_path(const std::filesystem::path& database_path) {
  return database_path.native() + "-live.lock";
}

StateError storage_error(std::string_view label, SqliteError error) {
  return StorageOpError{std::string(label), std::move(error)};
}

std::expected<void, StateError> configure(Connection& connection) {
  static std::mutex configuration_mutex;
  std::lock_guard guard(configuration_mutex);

  // The busy timeout comes first: setting auto_vacuum on an existing file
  // needs the write lock, which a writer of another connection may hold.
  if (auto set = connection.execute_batch("PRAGMA busy_timeout = 5000"); !set) return std::unexpected(set.error());
  if (auto set = connection.execute_batch("PRAGMA auto_vacuum = INCREMENTAL"); !set) {
    return std::unexpected(set.error());
  }
  auto mode = set_journal_mode_wal(connection);
  if (!mode) return std::unexpected(mode.error());
  if (!is_wal(*mode)) {
    return std::unexpected(IoError{
        0, fmt::format("failed to enable WAL journal mode (got `{}`); the DB cannot be opened safely", *mode)});
  }
  if (auto set = connection.execute_batch("PRAGMA synchronous = NORMAL"); !set) return std::unexpected(set.error());
  return {};
}

std::expected<void, StateError> open(Connection& connection) {
  std::filesystem::path lock_file_path = live_lock_path(connection.path());
  auto alone = base::LockFile::try_acquire(lock_file_path);
  if (!alone) return std::unexpected(io_error(alone.error()));
  std::optional<base::LockFile> live = std::move(*alone);
  if (live) {
    if (auto recovered = recover(connection); !recovered) return recovered;
    // Downgrading is not atomic, but a recovery slipping in between finds
    // nothing of this connection in flight yet.
    if (auto shared = live->downgrade(); !shared) return std::unexpected(io_error(shared.error()));
  } else {
    LOG_DEBUG(kDatabaseLogTarget, "crash recovery skipped: another connection to the state database is open",
              {"path", lock_file_path.string()});
    auto shared = base::LockFile::acquire_shared(lock_file_path);
    if (!shared) return std::unexpected(io_error(shared.error()));
    live = std::move(*shared);
  }
  // From here on this connection counts as open.
  connection.hold_live_lock(std::move(*live));

  if (auto vacuumed = connection.execute_batch("PRAGMA incremental_vacuum"); !vacuumed) {
    return std::unexpected(vacuumed.error());
  }
  return {};
}

std::expected<StateConnectionRef, StateError> connect(const std::filesystem::path& snapshots_base_dir) {
  std::filesystem::path path = database_path(snapshots_base_dir);
  std::error_code created;
  std::filesystem::create_directories(path.parent_path(), created);
  if (created) return std::unexpected(io_error(created));

  auto connection = Connection::open(path);
  if (!connection) return std::unexpected(connection.error());
  if (auto done = configure(*connection); !done) return std::unexpected(std::move(done.error()));
  if (auto done = migrations::check_schema_version(*connection); !done) return std::unexpected(std::move(done.error()));
  if (auto done = migrations::apply(*connection, path); !done) return std::unexpected(std::move(done.error()));
  if (auto done = open(*connection); !done) return std::unexpected(std::move(done.error()));
  return std::make_shared<StateConnection>(std::move(*connection));
}

}  // namespace codebase_snapshot_state::state_db
