#include "codebase_snapshot_state/state_error.hpp"

#include <fmt/format.h>

#include "base/debug_quote.hpp"
#include "base/os_error.hpp"

namespace codebase_snapshot_state {

std::string SqliteError::debug() const {
  return fmt::format("SqliteError {{ code: {}, message: {} }}", code, base::debug_quote(text));
}

std::string StorageOpError::debug() const {
  return fmt::format("StorageOpError {{ op: {}, source: {} }}", base::debug_quote(op), source.debug());
}

IoError IoError::from_errno(int code) {
  return IoError{code, base::os_error_text(code)};
}

std::string IoError::debug() const {
  if (os_error != 0) return fmt::format("Os {{ code: {}, message: {} }}", os_error, base::debug_quote(text));
  return fmt::format("Custom {{ kind: Other, error: {} }}", base::debug_quote(text));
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
      return fmt::format("InvalidRow {{ table: {}, reason: {} }}", base::debug_quote(e.table), base::debug_quote(e.reason));
    }
    std::string operator()(const Storage& e) const {
      return "Storage(" + std::visit([](const auto& cause) { return cause.debug(); }, e.cause) + ")";
    }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace codebase_snapshot_state
