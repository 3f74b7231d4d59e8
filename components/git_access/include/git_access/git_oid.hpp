// Object id of a SHA-1 git repository (20 bytes), as a plain value.
//
// Thread safety: a plain value.
#pragma once

#include <git2/oid.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace varno::git {

struct Oid {
  static constexpr std::size_t kSize = 20;
  std::array<std::uint8_t, kSize> bytes{};

  static Oid from_git(const git_oid& id) {
    Oid out;
    std::memcpy(out.bytes.data(), id.id, kSize);
    return out;
  }
  // Exactly 40 hexadecimal digits (either case); anything else gives none.
  static std::optional<Oid> from_hex(std::string_view hex);

  git_oid to_git() const {
    git_oid id;
    std::memcpy(id.id, bytes.data(), kSize);
    return id;
  }
  // 40 lowercase hexadecimal digits.
  std::string hex() const;
  bool is_zero() const;

  friend auto operator<=>(const Oid&, const Oid&) = default;
};

}  // namespace varno::git
