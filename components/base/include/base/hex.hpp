// Lowercase hexadecimal text of bytes, and back.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Two lowercase digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Fills `out` from exactly 2 * out.size() hexadecimal digits (either case).
// False, with `out` unspecified, for any other text.
bool from_hex(std::string_view hex, std::span<std::uint8_t> out);

}  // namespace base
