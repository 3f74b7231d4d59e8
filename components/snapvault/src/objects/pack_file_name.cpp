#include "snapvault/objects/pack_file_name.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace snapvault::pack_file_name {

std::expected<Oid, IoError> parse_id(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  // The stem: the name without its last extension; a name whose only dot is
  // its first character is taken whole.
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  if (name.empty() || !base::is_valid_utf8(stem))
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "Invalid pack filename"));
  if (!stem.starts_with("pack-"))
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "Pack filename missing 'pack-' prefix"));
  const std::string_view hex = std::string_view(stem).substr(5);
  if (hex.size() != 40) {
    return std::unexpected(IoError::custom(
        IoErrorKind::InvalidData, fmt::format("invalid object id: wrong length {}, expected 40", hex.size())));
  }
  auto id = Oid::from_hex(hex);
  if (!id) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData, "invalid object id: invalid character in hexadecimal text"));
  }
  return *id;
}

}  // namespace snapvault::pack_file_name
