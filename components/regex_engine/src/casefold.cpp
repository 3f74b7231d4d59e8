#include "regex_engine/casefold.hpp"

#include <algorithm>

#include "casefold_table.hpp"

namespace varno {

using casefold_detail::FoldEntry;
using casefold_detail::kEntries;
using casefold_detail::kEntryCount;
using casefold_detail::kVariants;

std::span<const char32_t> simple_case_orbit(char32_t c) {
  const FoldEntry* end = kEntries + kEntryCount;
  const FoldEntry* it = std::lower_bound(
      kEntries, end, c, [](const FoldEntry& e, char32_t v) { return e.code_point < v; });
  if (it == end || it->code_point != c) return {};
  return {kVariants + it->offset, it->count};
}

}  // namespace varno

namespace varno {

void append_case_variants_in_range(char32_t lo, char32_t hi, std::vector<char32_t>& out) {
  const FoldEntry* end = kEntries + kEntryCount;
  const FoldEntry* it = std::lower_bound(
      kEntries, end, lo, [](const FoldEntry& e, char32_t v) { return e.code_point < v; });
  for (; it != end && it->code_point <= hi; ++it) {
    for (std::uint32_t i = 0; i < it->count; ++i) out.push_back(kVariants[it->offset + i]);
  }
}

}  // namespace varno
