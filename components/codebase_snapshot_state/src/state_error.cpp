#include "codebase_snapshot_state/state_error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace codebase_snapshot_state {

namespace {

// A text in the debug form: quoted, with quotes and backslashes escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string SqliteError::debug() const {
  return fmt::format("SqliteError {{ code: {}, message: {} }}", code, quoted(text));
}

std::string StorageOpError::debug() const {
  return fmt::format("StorageOpError {{ op: {}, source: {} }}", quoted(op), source.debug());
}

IoError IoError::from_errno(int code) {
  return IoError{code, fmt::format("{} (os error {})", std::system_category().message(code), code)};
}

std::string IoError::debug() const {
  if (os_error != 0) return fmt::format("Os {{ code: {}, message: {} }}", os_error, quoted(text));
  return fmt::format("Custom {{ kind: Other, error: {} }}", quoted(text));
}

std::string MigrationError::message() const {
  if (kind == Kind::Sqlite) return source.text;
  return fmt::format("database schema version {} is beyond the {} known migration(s)", found, migrations);
}

std::string MigrationError::debug() const {
  if (kind == Kind::Sqlite) return fmt::format("MigrationError::Sqlite({})", source.debug());
  return fmt::format("MigrationError::TooFarAhead {{ found: {}, migrations: {} }}", found, migrations);
}

std::string StateError::message() const {
  struct Visitor {
    std::string operator()(const UnsupportedSchemaVersion& e) const {
      return fmt::format("schema version {} exceeds supported version {}", e.found, e.supported);
    }
    std::string operator()(const InvalidRow& e) const {
      return fmt::format("invalid row in {}: {}", e.table, e.reason);
    }
    std::string operator()(const Storage& e) const {
      return std::visit([](const auto& cause) { return cause.message(); }, e.cause);
    }
  };
  return std::visit(Visitor{}, value_);
}

std::string StateError::debug() const {
  struct Visitor {
    std::string operator()(const UnsupportedSchemaVersion& e) const {
      return fmt::format("UnsupportedSchemaVersion {{ found: {}, supported: {} }}", e.found, e.supported);
    }
    std::string operator()(const InvalidRow& e) const {
      return fmt::format("InvalidRow {{ table: {}, reason: {} }}", quoted(e.table), quoted(e.reason));
    }
    std::string operator()(const Storage& e) const {
      return "Storage(" + std::visit([](const auto& cause) { return cause.debug(); }, e.cause) + ")";
    }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace codebase_snapshot_state
