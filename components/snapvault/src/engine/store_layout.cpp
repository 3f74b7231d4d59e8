#include "snapvault/engine/store_layout.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/error.hpp"
#include "base/exit_gate.hpp"
#include "base/utf8.hpp"
#include "fmt/format.h"

namespace snapvault::store_layout {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t{p[i]} << (8 * i);
  return out;
}

std::array<unsigned char, 32> sha256(std::string_view a, std::string_view b) {
  base::ExitGate::Pass pass;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1)
    base::panic("SHA-256 is unavailable");
  return out;
}

// The path as text: invalid UTF-8 replaced, a Windows verbatim prefix removed.
std::string path_text(const fs::path& canonical) {
  std::string text = base::decode_lossy(canonical.native());
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

bool is_agent_dir(const std::string& name) { return name == ".claude" || name == ".agents" || name == ".codex"; }

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i, 8));
  const std::uint64_t last = (std::uint64_t{bytes.size()} << 56) | load_le(p + whole, bytes.size() - whole);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string shared_root_key(const fs::path& canonical) {
  auto digest = sha256("codebase-snapshot:", canonical.native());
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x80);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

std::string root_dir_name(const fs::path& canonical) {
  const std::string last = base::decode_lossy(canonical.filename().native());
  std::string name;
  // One '_' per character, whatever its UTF-8 length.
  for (std::size_t i = 0; i < last.size();) {
    const unsigned char c = static_cast<unsigned char>(last[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len == 1 && (std::isalnum(c) || c == '-')) name.push_back(static_cast<char>(c));
    else name.push_back('_');
    i += len;
  }
  if (name.size() > 32) name.resize(32);
  const auto first = name.find_first_not_of('_');
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of('_') - first + 1);
  if (name.empty()) name = "root";

  const std::string text = path_text(canonical);
  std::string prefixed(8, '\0');
  const std::uint64_t len = text.size();
  for (int i = 0; i < 8; ++i) prefixed[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  prefixed += text;
  return name + "-" + fmt::format("{:016x}", siphash13(prefixed)).substr(0, 8);
}

std::expected<SharedRoot, IoError> select_shared_root(const fs::path& base_dir, const fs::path& canonical) {
  const std::string key = shared_root_key(canonical);
  const fs::path stores = base_dir / kStoresDir / key;
  if (is_agent_dir(canonical.filename().native())) return SharedRoot{key, stores};
  std::error_code ec;
  const auto status = fs::status(stores, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return std::unexpected(IoError::os(ec.value()));
  if (!ec && fs::exists(status)) return SharedRoot{key, stores};
  const std::string name = root_dir_name(canonical);
  return SharedRoot{name, base_dir / kRootsDir / name};
}

bool is_single_component(std::string_view uuid) {
  return uuid != "." && uuid != ".." && uuid.find('/') == std::string_view::npos &&
         uuid.find('\0') == std::string_view::npos;
}

}  // namespace snapvault::store_layout
