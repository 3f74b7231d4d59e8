// The certificates that server certificates are verified against: loaded once
// per client from SSL_CERT_FILE / SSL_CERT_DIR when set, else from the
// system's CA bundle; never from the TLS library's compiled-in defaults.
#pragma once

#include <expected>
#include <memory>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace codebase_snapshot_rpc::detail {

class TrustStore {
 public:
  // The TLS library's error text on failure (no certificate could be loaded).
  static std::expected<std::shared_ptr<TrustStore>, std::string> load_system();
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  X509_STORE* store() const { return store_; }
  std::size_t certificate_count() const { return count_; }

 private:
  TrustStore(X509_STORE* store, std::size_t count) : store_(store), count_(count) {}
  X509_STORE* store_;
  std::size_t count_;
};

}  // namespace codebase_snapshot_rpc::detail
