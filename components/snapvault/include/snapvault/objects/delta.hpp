// Git's delta encoding: applying one delta to its base.
//
// A delta starts with the base size and the result size (7-bit little-endian
// varints), then instructions: a byte with the high bit set copies a range of
// the base (bits 0-3 select offset bytes, bits 4-6 size bytes; size 0 means
// 0x10000); a byte 1-127 inserts that many literal bytes that follow; 0 is
// reserved. Every instruction is checked against the base and the declared
// result size, and the result must have exactly the declared size. The result
// grows with the bytes produced, never sized from the declared length alone.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "snapvault/error.hpp"

namespace snapvault::pack::delta {

// Replaces `out` with the result of applying `delta` to `base`.
std::expected<void, BoxedError> apply(std::span<const std::uint8_t> base, std::span<const std::uint8_t> delta,
                                      std::vector<std::uint8_t>& out);

}  // namespace snapvault::pack::delta
