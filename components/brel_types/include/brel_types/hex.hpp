// Hexadecimal text of 20-byte object ids.
//
// `hex::encode` writes the 40-digit lowercase form of an id; `hex::decode_into`
// parses it back (either case, an optional "0x" prefix). Both work on
// fixed-size buffers and never allocate; the digits are base's hex.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brel_types {

struct HexError {
  enum class Kind { InvalidHex };
  Kind kind = Kind::InvalidHex;
  std::string message() const { return "invalid hex encoding"; }
};

namespace hex {

using OidBytes = std::array<std::uint8_t, 20>;
using OidText = std::array<char, 40>;

OidText encode(const OidBytes& bytes);

// Writes the 40 digits to `sink` in one piece (`sink(std::string_view)`) and
// returns what the sink returns.
template <typename Sink>
auto encode(const OidBytes& bytes, Sink&& sink) {
  const OidText text = encode(bytes);
  return sink(std::string_view(text.data(), text.size()));
}

std::expected<OidBytes, HexError> decode_into(std::string_view text);

}  // namespace hex
}  // namespace brel_types
