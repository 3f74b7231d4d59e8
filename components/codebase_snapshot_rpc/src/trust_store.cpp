#include "codebase_snapshot_rpc/trust_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/exit_gate.hpp"

namespace codebase_snapshot_rpc {
namespace {

// Debian's ca-certificates bundle.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Adds every PEM certificate of `path` to `store`; returns how many.
std::size_t add_pem_file(X509_STORE* store, const std::string& path) {
  std::unique_ptr<BIO, base::FreeUnderExitGate<&BIO_free>> bio;
  {
    base::ExitGate::Pass pass;
    bio.reset(BIO_new_file(path.c_str(), "r"));
  }
  if (!bio) return 0;
  std::size_t added = 0;
  for (;;) {
    // A pass per certificate: a bundle holds well over a hundred.
    base::ExitGate::Pass pass;
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    // A certificate already present (the same file twice) is not an error.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  base::ExitGate::Pass pass;
  ERR_clear_error();  // the end of the file reads as an error
  return added;
}

std::size_t add_pem_dir(X509_STORE* store, std::string_view dirs) {
  std::size_t added = 0;
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::error_code fec;
      if (entry.is_regular_file(fec)) added += add_pem_file(store, entry.path().string());
    }
  }
  return added;
}

}  // namespace

std::expected<std::shared_ptr<TrustStore>, std::string> TrustStore::load_system() {
  X509_STORE* store = nullptr;
  {
    base::ExitGate::Pass pass;
    store = X509_STORE_new();
  }
  if (!store) return std::unexpected(std::string("out of memory"));
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  std::size_t count = 0;
  std::string looked;
  if ((file && *file) || (dir && *dir)) {
    if (file && *file) {
      count += add_pem_file(store, file);
      looked = file;
    }
    if (dir && *dir) {
      count += add_pem_dir(store, dir);
      looked += looked.empty() ? dir : std::string(", ") + dir;
    }
  } else {
    count = add_pem_file(store, kSystemBundle);
    looked = kSystemBundle;
  }
  if (count == 0) {
    base::ExitGate::Pass pass;
    X509_STORE_free(store);
    return std::unexpected("no CA certificates could be loaded from " + looked);
  }
  return std::shared_ptr<TrustStore>(new TrustStore(store, count));
}

TrustStore::~TrustStore() {
  base::ExitGate::Pass pass;
  X509_STORE_free(store_);
}

namespace {

CURLcode use_trust_store(CURL*, void* ssl_ctx, void* userp) {
  auto* trust = static_cast<const TrustStore*>(userp);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), trust->store());
  return CURLE_OK;
}

}  // namespace

void verify_peers_with(CURL* easy, const TrustStore& trust) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TrustStore*>(&trust));
}

void init_curl_once() {
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
}

}  // namespace codebase_snapshot_rpc
