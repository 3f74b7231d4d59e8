#include "git_access/git_oid.hpp"

#include "base/hex.hpp"

namespace varno::git {

std::optional<Oid> Oid::from_hex(std::string_view hex) {
  Oid out;
  if (!base::from_hex(hex, out.bytes)) return std::nullopt;
  return out;
}

std::string Oid::hex() const { return base::to_hex(bytes); }

bool Oid::is_zero() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace varno::git
