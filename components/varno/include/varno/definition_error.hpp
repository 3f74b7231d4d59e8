// Errors of the definition index file: writing it and opening it again.
// A value type; `message()` is the display text, `cause` the underlying
// system error when there is one.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace varno {

enum class DefinitionErrorKind : std::uint8_t {
  Serialize,           // a name or offset does not fit the format
  TooLarge,            // the file would exceed the size limit
  Write,               // creating or writing the file failed
  Open,                // opening the file failed
  Map,                 // mapping the file failed
  Deserialize,         // the file is not structurally sound
  UnsupportedVersion,  // the root record names another version
};

struct DefinitionError {
  DefinitionErrorKind kind;
  std::error_code cause{};

  // The display text ("failed to open definition index", ...).
  std::string message() const;
  // The display text followed by ": " and the cause, when there is one.
  std::string to_string() const;

  friend bool operator==(const DefinitionError&, const DefinitionError&) = default;
};

}  // namespace varno
