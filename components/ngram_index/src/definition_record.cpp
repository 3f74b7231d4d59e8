#include "ngram_index/definition_record.hpp"

#include <algorithm>
#include <array>

namespace varno {
namespace {

constexpr std::array<std::string_view, kDefinitionKindCount> kKindNames = {
    "annotation", "class",    "constant", "constructor", "delegate",  "enum",   "enum_member",
    "field",      "function", "interface", "macro",      "method",    "module", "namespace",
    "property",   "record",   "struct",   "trait",       "type",      "union",  "variable",
};

}  // namespace

std::string_view definition_kind_name(DefinitionKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view{};
}

std::optional<DefinitionKind> definition_kind_from_name(std::string_view name) {
  const auto it = std::lower_bound(kKindNames.begin(), kKindNames.end(), name);
  if (it == kKindNames.end() || *it != name) return std::nullopt;
  return static_cast<DefinitionKind>(it - kKindNames.begin());
}

}  // namespace varno
