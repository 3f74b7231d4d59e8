// Blocking libcurl client: one multi handle (the connection pool) driven on the
// calling thread, woken at once by `cancel`.
#include <algorithm>
#include <atomic>
#include <mutex>

#include <curl/curl.h>

#include "base/ascii.hpp"
#include "base/exit_gate.hpp"
#include "codebase_snapshot_rpc/trust_store.hpp"
#include "snapshot_trace/http_client.hpp"

namespace snapshot_trace {

struct CurlHttpClient::State {
  CURLM* multi = nullptr;
  std::mutex send_mutex;  // one transfer at a time
  std::atomic<bool> cancelled{false};
  std::shared_ptr<codebase_snapshot_rpc::TrustStore> trust;  // loaded by the first https request

  ~State() {
    base::ExitGate::Pass pass;  // closes pooled connections, TLS ones through OpenSSL
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

struct Transfer {
  HttpResponse response;
  bool over_limit = false;
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t on_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers = HeaderMap();  // a new response head (after 1xx)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  try {
    t->response.headers.append(base::ascii_lowercase(line.substr(0, colon)), std::string(value));
  } catch (...) {
    return 0;  // fails the transfer; no exception may cross curl's frames
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->response.body.size() + size * n > CurlHttpClient::kResponseBodyLimit) {
    t->over_limit = true;
    return 0;
  }
  try {
    t->response.body.append(data, size * n);
  } catch (...) {
    return 0;
  }
  return size * n;
}

// Failures before any answer: no connection, or one that broke under the
// request. A timeout is not one: the collector may be working on it.
bool failed_before_answer(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

struct EasyHandle {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    base::ExitGate::Pass pass;
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

}  // namespace

CurlHttpClient::CurlHttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
CurlHttpClient::~CurlHttpClient() = default;

std::expected<std::unique_ptr<CurlHttpClient>, TraceError> CurlHttpClient::create() {
  codebase_snapshot_rpc::init_curl_once();
  auto state = std::make_unique<State>();
  state->multi = curl_multi_init();
  if (!state->multi) return std::unexpected(TraceError{TraceError::Kind::HttpClient, "libcurl refused a multi handle"});
  return std::unique_ptr<CurlHttpClient>(new CurlHttpClient(std::move(state)));
}

void CurlHttpClient::cancel() {
  state_->cancelled.store(true);
  curl_multi_wakeup(state_->multi);
}

std::expected<HttpResponse, HttpError> CurlHttpClient::send(HttpRequest request, std::chrono::milliseconds timeout) {
  std::lock_guard lock(state_->send_mutex);
  if (state_->cancelled.load()) return std::unexpected(HttpError{"request cancelled"});
  bool tls = request.uri.starts_with("https:") || request.uri.starts_with("HTTPS:");
  if (tls && !state_->trust) {
    auto trust = codebase_snapshot_rpc::TrustStore::load_system();
    if (!trust) return std::unexpected(HttpError{"failed to load the TLS trust store: " + trust.error()});
    state_->trust = std::move(*trust);
  }

  EasyHandle h;
  if (!h.easy) return std::unexpected(HttpError{"failed to create an HTTP transfer"});
  Transfer t;
  CURL* e = h.easy;
  long limit_ms = static_cast<long>(std::clamp(timeout, std::chrono::milliseconds(1), kRequestLimit).count());
  curl_easy_setopt(e, CURLOPT_URL, request.uri.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  if (tls) {
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    codebase_snapshot_rpc::verify_peers_with(e, *state_->trust);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  for (const auto& [name, value] : request.headers.entries()) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    h.headers = curl_slist_append(h.headers, line.c_str());
  }
  // curl's own Accept and Expect headers are not ours to send.
  h.headers = curl_slist_append(h.headers, "Accept:");
  h.headers = curl_slist_append(h.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  CURLM* multi = state_->multi;
  if (curl_multi_add_handle(multi, e) != CURLM_OK) return std::unexpected(HttpError{"failed to start an HTTP transfer"});
  std::optional<CURLcode> result;
  while (!result) {
    if (state_->cancelled.load()) break;
    int running = 0;
    {
      // Handshakes, reads and writes of a TLS transfer run in OpenSSL here;
      // the poll below waits outside the pass.
      base::ExitGate::Pass pass;
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) result = m->data.result;
    if (result || running == 0) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  {
    base::ExitGate::Pass pass;
    curl_multi_remove_handle(multi, e);
  }

  if (!result) {
    if (state_->cancelled.load()) return std::unexpected(HttpError{"request cancelled"});
    return std::unexpected(HttpError{"HTTP transfer ended without a result"});
  }
  if (*result != CURLE_OK) {
    if (t.over_limit) return std::unexpected(HttpError{"response body exceeds the size limit"});
    std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(*result));
    return std::unexpected(HttpError{std::move(text), failed_before_answer(*result)});
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

}  // namespace snapshot_trace
