#include "brel_types/hex.hpp"

namespace brel_types::hex {

namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  return t;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

}  // namespace

OidText encode(const OidBytes& bytes) {
  OidText out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::expected<OidBytes, HexError> decode_into(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(HexError{});
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() != 40) return std::unexpected(HexError{});
  OidBytes out;
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t hi = kValues[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t lo = kValues[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= static_cast<std::uint8_t>((hi | lo) & 0xF0);
    out[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 0x0F));
  }
  if (bad != 0) return std::unexpected(HexError{});
  return out;
}

}  // namespace brel_types::hex
