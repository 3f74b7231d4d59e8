// Layout of the generated Unicode property tables (regex_unicode_tables.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace varno::regex_detail {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

// A named set: kRanges[offset .. offset + count), sorted and disjoint. Names
// are "gc=Lu", "sc=Greek" (short script name), "scx=Grek", "bin=Alphabetic",
// "perl=word|digit|space", "any", "ascii", "assigned".
struct NamedSet {
  const char* name;
  std::uint32_t offset;
  std::uint32_t count;
};

// A loose-matched property name (lower case, no spaces, underscores or
// hyphens) and the index of its set in kSets.
struct SetAlias {
  const char* alias;
  std::uint32_t set;
};

extern const CodeRange kRanges[];
extern const NamedSet kSets[];  // sorted by name
extern const std::size_t kSetCount;
extern const SetAlias kAliases[];  // sorted by alias
extern const std::size_t kAliasCount;

}  // namespace varno::regex_detail
