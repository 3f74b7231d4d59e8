// Content digests of the Merkle tree: SHA-256, shown as 64 lowercase
// hexadecimal digits.
//
// Thread safety: pure functions; a `Sha256` is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace merkle_tree {

using Digest = std::array<std::uint8_t, 32>;

std::string to_hex(const Digest& digest);

// An incremental SHA-256 computation.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  Digest finish();

 private:
  void* ctx_;
};

Digest sha256(std::string_view bytes);

}  // namespace merkle_tree
