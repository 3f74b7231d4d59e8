// The SQLite connection to `state.db` and its shared, locked handle.
//
// `Connection` owns one SQLite connection, opened read-write, created when
// missing, with URI file names allowed and SQLite's own per-connection mutex
// off: its owner serialises every use. It keeps a cache of up to 16 prepared
// statements keyed by their exact text; `prepare_cached` lends one out as a
// `Statement`, which goes back to the cache (reset, bindings cleared) when it
// is destroyed, the least recently used entry being finalised when the cache
// is full. Closing the connection finalises the cached statements first. A
// connection may also hold the live lock of its database file (see
// state_db.hpp), released after the connection is closed.
//
// `StateConnection` is the reference-counted handle shared by a history
// session and the tasks it starts: a plain mutex around one `Connection`.
// Whoever runs a transaction holds the `Guard` from "BEGIN" to "COMMIT" or
// "ROLLBACK"; the connection closes when the last reference goes.
//
// Thread safety: a `Connection` and its statements belong to one thread at a
// time (a `Statement` must not outlive its connection); `StateConnection` may
// be shared by any threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/lock_file.hpp"
#include "codebase_snapshot_state/state_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace codebase_snapshot_state {

class Connection;
namespace detail {
struct ConnectionState;
}

// One prepared statement. Parameters and columns are numbered as in SQL:
// parameters from 1, columns from 0. Column readers check the stored type;
// a value of another type is a conversion error (SQLITE_MISMATCH). Views
// returned by the readers stay valid until the next step or reset.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* handle() const { return stmt_; }
  int parameter_count() const;

  std::expected<void, SqliteError> bind_blob(int index, std::span<const std::uint8_t> bytes);
  std::expected<void, SqliteError> bind_blob(int index, std::string_view bytes);
  std::expected<void, SqliteError> bind_int64(int index, std::int64_t value);
  std::expected<void, SqliteError> bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  std::expected<bool, SqliteError> step();
  // Steps to the end, for a statement run for its effect.
  std::expected<void, SqliteError> run();
  void reset();

  std::expected<std::span<const std::uint8_t>, SqliteError> blob(int column) const;
  std::expected<std::optional<std::span<const std::uint8_t>>, SqliteError> optional_blob(int column) const;
  std::expected<std::int64_t, SqliteError> integer(int column) const;
  std::expected<std::optional<std::int64_t>, SqliteError> optional_integer(int column) const;
  std::expected<std::string_view, SqliteError> text(int column) const;

 private:
  friend class Connection;
  Statement(detail::ConnectionState* owner, sqlite3_stmt* stmt, bool cached) : owner_(owner), stmt_(stmt), cached_(cached) {}
  SqliteError error() const;
  std::expected<void, SqliteError> check_bind(int rc) const;
  SqliteError type_error(int column, int found, const char* wanted) const;

  detail::ConnectionState* owner_;
  sqlite3_stmt* stmt_;
  bool cached_;  // back to the cache on destruction, else finalised
};

class Connection {
 public:
  static constexpr std::size_t kStatementCacheCapacity = 16;

  // Opens `path` read-write, creating it when missing.
  static std::expected<Connection, SqliteError> open(const std::filesystem::path& path);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  sqlite3* handle() const;
  // The path the connection was opened on.
  const std::filesystem::path& path() const;

  // A statement from the cache, prepared on first use of the text.
  std::expected<Statement, SqliteError> prepare_cached(std::string_view sql);
  // A statement outside the cache, finalised when it is destroyed.
  std::expected<Statement, SqliteError> prepare(std::string_view sql);
  // Runs one or more statements, discarding any rows.
  std::expected<void, SqliteError> execute_batch(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True inside an explicit transaction (autocommit off).
  bool in_transaction() const;
  // The most recent SQLite error of this connection.
  SqliteError last_error() const;

  // Keeps `lock` until the connection is closed.
  void hold_live_lock(base::LockFile lock);

 private:
  explicit Connection(std::unique_ptr<detail::ConnectionState> owner);
  std::unique_ptr<detail::ConnectionState> owner_;
};

class StateConnection {
 public:
  explicit StateConnection(Connection connection) : connection_(std::move(connection)) {}

  // Exclusive use of the connection while the guard lives.
  class Guard {
   public:
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_; }

   private:
    friend class StateConnection;
    Guard(std::mutex& mutex, Connection& connection) : lock_(mutex), connection_(&connection) {}
    std::unique_lock<std::mutex> lock_;
    Connection* connection_;
  };

  // Blocks until no other holder has the connection.
  Guard lock() { return Guard(mutex_, connection_); }

 private:
  std::mutex mutex_;
  Connection connection_;
};

using StateConnectionRef = std::shared_ptr<StateConnection>;

}  // namespace codebase_snapshot_state
