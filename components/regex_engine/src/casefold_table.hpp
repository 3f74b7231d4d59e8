// Layout of the generated simple case-folding table (casefold_table.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace varno::casefold_detail {

// One code point that has case variants: its orbit is
// kVariants[offset .. offset + count), sorted, the code point included.
struct FoldEntry {
  char32_t code_point;
  std::uint32_t offset;
  std::uint32_t count;
};

extern const char32_t kVariants[];
extern const FoldEntry kEntries[];  // sorted by code_point
extern const std::size_t kEntryCount;

}  // namespace varno::casefold_detail
