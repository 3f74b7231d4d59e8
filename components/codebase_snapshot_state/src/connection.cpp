#include "codebase_snapshot_state/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace codebase_snapshot_state {

namespace detail {

struct ConnectionState {
  sqlite3* db = nullptr;
  std::filesystem::path path;
  // Least recently used first.
  std::vector<sqlite3_stmt*> cache;
  std::optional<base::LockFile> live_lock;

  ~ConnectionState() {
    for (sqlite3_stmt* stmt : cache) sqlite3_finalize(stmt);
    cache.clear();
    // close_v2 defers the close while a statement outside the cache is still
    // alive instead of leaking the connection.
    sqlite3_close_v2(db);
    // `live_lock` is released after this, once the connection is closed.
  }

  SqliteError last_error() const { return SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

  void give_back(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    std::string_view text = sqlite3_sql(stmt);
    auto same = std::find_if(cache.begin(), cache.end(),
                             [&](sqlite3_stmt* cached) { return text == sqlite3_sql(cached); });
    if (same != cache.end()) {
      // The same text was lent out twice; one copy is enough.
      sqlite3_finalize(stmt);
      return;
    }
    cache.push_back(stmt);
    if (cache.size() > Connection::kStatementCacheCapacity) {
      sqlite3_finalize(cache.front());
      cache.erase(cache.begin());
    }
  }
};

}  // namespace detail

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

std::span<const std::uint8_t> column_bytes(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  int size = sqlite3_column_bytes(stmt, column);
  return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

}  // namespace

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), stmt_(std::exchange(other.stmt_, nullptr)), cached_(other.cached_) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cached_) owner_->give_back(stmt_);
  else sqlite3_finalize(stmt_);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

SqliteError Statement::error() const { return owner_->last_error(); }

std::expected<void, SqliteError> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) {
    return std::unexpected(SqliteError{rc, "parameter index out of range"});
  }
  return std::unexpected(error());
}

std::expected<void, SqliteError> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
  static const std::uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

std::expected<void, SqliteError> Statement::bind_blob(int index, std::string_view bytes) {
  return bind_blob(index, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, SqliteError> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, SqliteError> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

std::expected<bool, SqliteError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError failure = error();
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(failure));
}

std::expected<void, SqliteError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

SqliteError Statement::type_error(int column, int found, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return SqliteError{SQLITE_MISMATCH, fmt::format("invalid column type {} at index {}, name {} (expected {})",
                                                  type_name(found), column, name ? name : "?", wanted)};
}

std::expected<std::span<const std::uint8_t>, SqliteError> Statement::blob(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_BLOB) return std::unexpected(type_error(column, type, "Blob"));
  return column_bytes(stmt_, column);
}

std::expected<std::optional<std::span<const std::uint8_t>>, SqliteError> Statement::optional_blob(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_BLOB) return std::unexpected(type_error(column, type, "Blob or Null"));
  return column_bytes(stmt_, column);
}

std::expected<std::int64_t, SqliteError> Statement::integer(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(column, type, "Integer"));
  return sqlite3_column_int64(stmt_, column);
}

std::expected<std::optional<std::int64_t>, SqliteError> Statement::optional_integer(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(column, type, "Integer or Null"));
  return sqlite3_column_int64(stmt_, column);
}

std::expected<std::string_view, SqliteError> Statement::text(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return std::unexpected(type_error(column, type, "Text"));
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  return std::string_view(reinterpret_cast<const char*>(data), sqlite3_column_bytes(stmt_, column));
}

// ---- Connection

Connection::Connection(std::unique_ptr<detail::ConnectionState> owner) : owner_(std::move(owner)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, SqliteError> Connection::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(SqliteError{SQLITE_CANTOPEN, "database path contains a NUL byte"});
  }
  // URI names are allowed, so a relative path that happens to begin with
  // "file:" is passed as "./file:..." to keep it a plain path.
  std::string open_name = name.starts_with("file:") ? "./" + name : name;

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(open_name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    SqliteError failure = db ? SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}
                             : SqliteError{rc, sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(failure));
  }
  sqlite3_extended_result_codes(db, 1);
  auto state = std::make_unique<detail::ConnectionState>();
  state->db = db;
  state->path = path;
  return Connection(std::move(state));
}

sqlite3* Connection::handle() const { return owner_->db; }
const std::filesystem::path& Connection::path() const { return owner_->path; }
SqliteError Connection::last_error() const { return owner_->last_error(); }

std::expected<Statement, SqliteError> Connection::prepare_cached(std::string_view sql) {
  auto& cache = owner_->cache;
  for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
    if (sql == sqlite3_sql(*it)) {
      sqlite3_stmt* stmt = *it;
      cache.erase(std::next(it).base());
      return Statement(owner_.get(), stmt, true);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(owner_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  if (stmt == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "statement text is empty"});
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(stmt);
    return std::unexpected(SqliteError{SQLITE_MISUSE, "statement text holds more than one statement"});
  }
  // The cache is keyed by the text SQLite keeps; a text with trailing
  // separators would never be found again, so it is not cached.
  bool cacheable = sql == sqlite3_sql(stmt);
  return Statement(owner_.get(), stmt, cacheable);
}

std::expected<Statement, SqliteError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(owner_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  if (stmt == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "statement text is empty"});
  return Statement(owner_.get(), stmt, false);
}

std::expected<void, SqliteError> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(owner_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  SqliteError failure{sqlite3_extended_errcode(owner_->db), message ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return std::unexpected(std::move(failure));
}

std::int64_t Connection::changes() const { return sqlite3_changes64(owner_->db); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(owner_->db) == 0; }
void Connection::hold_live_lock(base::LockFile lock) { owner_->live_lock = std::move(lock); }

}  // namespace codebase_snapshot_state
