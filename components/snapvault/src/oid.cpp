#include "snapvault/oid.hpp"

#include <fmt/format.h>

#include "brel_types/hex.hpp"

namespace snapvault {

std::optional<Oid> Oid::from_hex(std::string_view hex) {
  if (hex.size() != 2 * kSize) return std::nullopt;
  auto bytes = brel_types::hex::decode_into(hex);
  if (!bytes) return std::nullopt;
  return Oid{*bytes};
}

std::expected<Oid, std::string> Oid::parse_hex(std::string_view hex) {
  if (hex.size() != 2 * kSize)
    return std::unexpected(fmt::format("A hash sized {} hexadecimal characters is invalid", hex.size()));
  if (auto id = from_hex(hex)) return *id;
  return std::unexpected(std::string("Invalid character encountered"));
}

std::string Oid::hex() const {
  const auto text = brel_types::hex::encode(bytes);
  return std::string(text.data(), text.size());
}

}  // namespace snapvault
