#include "snapvault/oid.hpp"

#include "brel_types/hex.hpp"

namespace snapvault {

std::optional<Oid> Oid::from_hex(std::string_view hex) {
  if (hex.size() != 2 * kSize) return std::nullopt;
  auto bytes = brel_types::hex::decode_into(hex);
  if (!bytes) return std::nullopt;
  return Oid{*bytes};
}

std::string Oid::hex() const {
  const auto text = brel_types::hex::encode(bytes);
  return std::string(text.data(), text.size());
}

}  // namespace snapvault
