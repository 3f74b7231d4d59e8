#include "brel_types/hex.hpp"

#include "base/hex.hpp"

namespace brel_types::hex {

OidText encode(const OidBytes& bytes) {
  OidText out;
  base::write_hex(bytes, out);
  return out;
}

std::expected<OidBytes, HexError> decode_into(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  OidBytes out;
  if (!base::from_hex(text, out)) return std::unexpected(HexError{});
  return out;
}

}  // namespace brel_types::hex
