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
// The same into `out`, which holds exactly 2 * bytes.size() characters.
void write_hex(std::span<const std::uint8_t> bytes, std::span<char> out);

// Fills `out` from exactly 2 * out.size() hexadecimal digits (either case).
// False, with `out` unspecified, for any other text.
bool from_hex(std::string_view hex, std::span<std::uint8_t> out);

}  // namespace base
