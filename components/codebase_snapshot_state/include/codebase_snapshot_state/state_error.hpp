// The error of the state store.
//
// `StateError` is what every operation on `state.db` returns: a schema too
// new for this build, a row that can be read but breaks an invariant, or a
// storage failure. A storage failure keeps its cause as one of four values:
// a SQLite error (with the library's text), a failed statement
// (`StorageOpError`: the statement's label and the SQLite error), an
// operating-system error, or an error of the migration runner. Each shows its
// own text unchanged.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace codebase_snapshot_state {

// An error reported by SQLite, or a value SQLite handed back that cannot be
// converted to the type asked for (code SQLITE_MISMATCH or SQLITE_RANGE).
struct SqliteError {
  int code = 0;  // extended result code
  std::string text;

  std::string message() const { return text; }
  std::string debug() const;
};

// A statement that failed: its label ("prepare h_ref.clear") and the cause.
struct StorageOpError {
  std::string op;
  SqliteError source;

  std::string message() const { return op + ": " + source.text; }
  std::string debug() const;
};

// An operating-system error (`os_error` set) or another I/O failure with a
// text of its own (`os_error` 0).
struct IoError {
  int os_error = 0;
  std::string text;

  static IoError from_errno(int code);
  std::string message() const { return text; }
  std::string debug() const;
};

// A failure of the schema migration runner.
struct MigrationError {
  enum class Kind { Sqlite, TooFarAhead };
  Kind kind = Kind::Sqlite;
  SqliteError source;           // Kind::Sqlite
  std::int64_t found = 0;       // Kind::TooFarAhead: the file's version
  std::int64_t migrations = 0;  // Kind::TooFarAhead: the number of migrations known

  std::string message() const;
  std::string debug() const;
};

using StorageCause = std::variant<SqliteError, StorageOpError, IoError, MigrationError>;

inline constexpr std::uint32_t kSupportedSchemaVersion = 1;

class StateError {
 public:
  struct UnsupportedSchemaVersion {
    std::uint32_t found = 0;
    std::uint32_t supported = kSupportedSchemaVersion;
  };
  struct InvalidRow {
    std::string_view table;  // "h_ref", "h_commit" or "h_checkpoint"
    std::string reason;
  };
  struct Storage {
    StorageCause cause;
  };
  using Variant = std::variant<UnsupportedSchemaVersion, InvalidRow, Storage>;

  StateError(UnsupportedSchemaVersion e) : value_(e) {}
  StateError(InvalidRow e) : value_(std::move(e)) {}
  StateError(Storage e) : value_(std::move(e)) {}
  StateError(SqliteError e) : value_(Storage{std::move(e)}) {}
  StateError(StorageOpError e) : value_(Storage{std::move(e)}) {}
  StateError(IoError e) : value_(Storage{std::move(e)}) {}
  StateError(MigrationError e) : value_(Storage{std::move(e)}) {}

  const Variant& value() const { return value_; }
  template <typename T>
  const T* get() const { return std::get_if<T>(&value_); }
  // The storage cause of the given type, when this is a storage failure
  // holding one.
  template <typename T>
  const T* cause() const {
    const Storage* storage = get<Storage>();
    return storage ? std::get_if<T>(&storage->cause) : nullptr;
  }

  // "schema version 2 exceeds supported version 1", "invalid row in h_ref:
  // ...", or the storage cause's own text.
  std::string message() const;
  // The variant and its fields, for logs:
  // InvalidRow { table: "h_ref", reason: "..." }.
  std::string debug() const;

 private:
  Variant value_;
};

}  // namespace codebase_snapshot_state
