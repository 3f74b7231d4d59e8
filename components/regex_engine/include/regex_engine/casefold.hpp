// Unicode simple case folding.
//
// The orbits come from the Unicode Character Database's CaseFolding.txt
// (statuses C and S), generated into the library by
// scripts/gen-unicode-tables.py. Read-only tables: safe from any thread.
#pragma once

#include <span>
#include <vector>

namespace varno {

// Every character that simple case folding makes equal to `c`, sorted by code
// point, `c` included. Empty when `c` has no other case.
std::span<const char32_t> simple_case_orbit(char32_t c);

}  // namespace varno

namespace varno {

// Appends to `out` every case variant of every character in [lo, hi] (the
// characters themselves are not appended unless they are a variant of
// another one in the range).
void append_case_variants_in_range(char32_t lo, char32_t hi, std::vector<char32_t>& out);

}  // namespace varno
