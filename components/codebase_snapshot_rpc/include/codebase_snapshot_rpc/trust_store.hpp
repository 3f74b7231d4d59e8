// The certificates that server certificates are verified against: loaded once
// per client from SSL_CERT_FILE / SSL_CERT_DIR when set, else from the
// system's CA bundle; never from the TLS library's compiled-in defaults.
// Every HTTPS client of this module (the snapshot service client, the trace
// exporter) verifies its peers through `verify_peers_with`.
//
// Thread safety: a loaded store is read-only and may be shared by transfers on
// any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <curl/curl.h>

typedef struct x509_store_st X509_STORE;

namespace codebase_snapshot_rpc {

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

// Sets up `easy` to verify the peer and its host name against `trust` alone
// (no file or directory of the TLS library's defaults). `trust` must outlive
// the transfer.
void verify_peers_with(CURL* easy, const TrustStore& trust);

// libcurl's process-wide set-up, run once before the first transfer of any
// client; later calls do nothing.
void init_curl_once();

}  // namespace codebase_snapshot_rpc
