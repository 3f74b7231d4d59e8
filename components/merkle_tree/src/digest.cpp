#include "merkle_tree/digest.hpp"

#include <openssl/evp.h>

#include "base/error.hpp"
#include "base/exit_gate.hpp"
#include "base/hex.hpp"

namespace merkle_tree {

namespace {

// Fetched once: an implicit fetch on every initialisation costs a lookup.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

std::string to_hex(const Digest& digest) { return base::to_hex(digest); }

Sha256::Sha256() {
  base::ExitGate::Pass pass;
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_ || !sha256_md() || EVP_DigestInit_ex(ctx_of(ctx_), sha256_md(), nullptr) != 1)
    base::panic("SHA-256 is not available");
}

Sha256::~Sha256() {
  base::ExitGate::Pass pass;
  EVP_MD_CTX_free(ctx_of(ctx_));
}

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  base::ExitGate::Pass pass;
  EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size());
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  base::ExitGate::Pass pass;
  EVP_DigestFinal_ex(ctx_of(ctx_), out.data(), &len);
  return out;
}

Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace merkle_tree
