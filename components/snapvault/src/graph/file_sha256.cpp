#include "snapvault/graph/file_sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/exit_gate.hpp"
#include "snapvault/io/buffered_file.hpp"

namespace snapvault::graph {

std::expected<FileDigest, IoError> file_sha256(const std::filesystem::path& path) {
  auto opened = io::open_for_reading(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  io::FileHandle file = std::move(*opened);
  std::unique_ptr<EVP_MD_CTX, base::FreeUnderExitGate<&EVP_MD_CTX_free>> ctx;
  {
    base::ExitGate::Pass pass;
    ctx.reset(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) base::panic("SHA-256 is unavailable");
  }
  FileDigest out;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    if (n == 0) break;
    {
      base::ExitGate::Pass pass;
      EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    out.size += static_cast<std::uint64_t>(n);
  }
  unsigned int len = 0;
  base::ExitGate::Pass pass;
  EVP_DigestFinal_ex(ctx.get(), out.sha256.data(), &len);
  return out;
}

}  // namespace snapvault::graph
