// One definition as the definitions file stores it: its kind and its
// place in the document.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varno {

// Definition kinds, named after the queries' capture names and numbered in
// their alphabetical order. The numbers are stored in definitions.bin, so
// this order is part of the file format.
enum class DefinitionKind : std::uint8_t {
  annotation = 0,
  class_ = 1,
  constant = 2,
  constructor = 3,
  delegate = 4,
  enum_ = 5,
  enum_member = 6,
  field = 7,
  function = 8,
  interface = 9,
  macro = 10,
  method = 11,
  module = 12,
  namespace_ = 13,
  property = 14,
  record = 15,
  struct_ = 16,
  trait = 17,
  type = 18,
  union_ = 19,
  variable = 20,
};
inline constexpr std::size_t kDefinitionKindCount = 21;

// The capture name of a kind ("class", "enum_member", ...).
std::string_view definition_kind_name(DefinitionKind kind);
// Exact, case-sensitive capture name to kind; none for any other name.
std::optional<DefinitionKind> definition_kind_from_name(std::string_view name);

// One definition of one document. Lines are 0-based and counted by "\n";
// columns are UTF-16 code units from the start of the line.
struct Definition {
  std::string name;
  DefinitionKind kind{};
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;

  friend bool operator==(const Definition&, const Definition&) = default;
};

}  // namespace varno
