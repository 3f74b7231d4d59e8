// Object id of the snapshot store: a 20-byte SHA-1 git object id.
//
// Thread safety: a plain value.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace snapvault {

struct Oid {
  static constexpr std::size_t kSize = 20;
  std::array<std::uint8_t, kSize> bytes{};

  // Exactly 40 hexadecimal digits (either case); anything else gives none.
  static std::optional<Oid> from_hex(std::string_view hex);
  // The same, or why the text is no id: "A hash sized {} hexadecimal
  // characters is invalid" for a wrong length, else "Invalid character
  // encountered".
  static std::expected<Oid, std::string> parse_hex(std::string_view hex);
  // 40 lowercase hexadecimal digits.
  std::string hex() const;

  friend auto operator<=>(const Oid&, const Oid&) = default;
};

// Ids are uniformly distributed: their first bytes are a good hash.
struct OidHash {
  std::size_t operator()(const Oid& id) const {
    std::size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};

}  // namespace snapvault
