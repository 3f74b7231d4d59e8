#include "history_session/history_session.hpp"

#include <fmt/format.h>

#include <map>

#include "base/ascii.hpp"
#include "codebase_snapshot_rpc/headers.hpp"
#include "codebase_snapshot_state/state_db.hpp"
#include "history_session/service_url.hpp"

namespace history_session {
namespace {

// The page cache of the session's connection, in KiB (negative: a size).
constexpr std::string_view kCachePragma = "PRAGMA cache_size = -512";

using codebase_snapshot_rpc::HeaderCell;
using codebase_snapshot_rpc::HeaderMap;
using codebase_snapshot_rpc::RequestHeaders;
using codebase_snapshot_rpc::SnapshotRpcClient;
using codebase_snapshot_rpc::TokenCell;

constexpr auto kRequestTimeout = std::chrono::seconds(30);

struct SharedClient {
  std::shared_ptr<SnapshotRpcClient> client;
  // A client lives on the runtime it was made with; once that runtime is shut
  // down (its last environment gone) the entry is stale.
  std::weak_ptr<base::rt::Runtime> runtime;
};

// The process-wide registry of service clients, keyed by URL serialisation.
// Never freed: clients live until the process ends.
struct SharedClients {
  std::mutex mutex;
  std::map<std::string, SharedClient> clients;
};

SharedClients& shared_clients() {
  static auto* registry = new SharedClients();
  return *registry;
}

// The URL's live client, given this session's headers and token; nothing when
// the URL has none yet.
std::expected<std::shared_ptr<SnapshotRpcClient>, SessionError> share_existing(const std::string& key,
                                                                              const HeaderMap& headers,
                                                                              std::string_view token) {
  auto& registry = shared_clients();
  std::lock_guard lock(registry.mutex);
  auto found = registry.clients.find(key);
  if (found == registry.clients.end()) return nullptr;
  auto runtime = found->second.runtime.lock();
  if (!runtime || runtime->is_shut_down()) return nullptr;
  std::shared_ptr<SnapshotRpcClient> client = found->second.client;
  if (auto set = codebase_snapshot_rpc::set_request_headers(*client->shared().headers, headers); !set)
    return std::unexpected(SessionError(set.error()));
  codebase_snapshot_rpc::store_history_auth_token(*client->shared().token, token);
  return client;
}

std::expected<std::shared_ptr<SnapshotRpcClient>, SessionError> create_client(
    const std::string& key, HeaderMap headers, std::string_view token, std::shared_ptr<base::rt::Runtime> runtime) {
  auto token_cell = std::make_shared<TokenCell>(codebase_snapshot_rpc::bearer_header_value(token));
  auto validated = RequestHeaders::make(std::move(headers));
  if (!validated) return std::unexpected(SessionError(validated.error()));
  auto header_cell = std::make_shared<HeaderCell>(std::move(*validated));
  codebase_snapshot_rpc::SnapshotRpcClientOptions options;
  options.base_url = key;
  options.request_timeout = kRequestTimeout;
  options.upload_pacing = true;
  options.runtime = runtime;
  auto client = SnapshotRpcClient::create(std::move(options), std::move(token_cell), std::move(header_cell));
  if (!client) return std::unexpected(SessionError(client.error()));
  auto& registry = shared_clients();
  std::lock_guard lock(registry.mutex);
  // A constructor that raced us to the same URL loses its entry; its sessions
  // keep their client.
  registry.clients[key] = SharedClient{*client, runtime};
  return *client;
}

}  // namespace

std::string SessionError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InvalidUrl>) return fmt::format("invalid rpcBaseUrl {}: {}", e.url, e.reason);
        else if constexpr (std::is_same_v<E, UnsupportedScheme>)
          return fmt::format("rpcBaseUrl scheme must be http or https, got {}", e.scheme);
        else if constexpr (std::is_same_v<E, InvalidHeaderName>)
          return fmt::format("invalid header name {}: invalid HTTP header name", e.name);
        else if constexpr (std::is_same_v<E, InvalidHeaderValue>)
          return fmt::format("invalid header value for {}: failed to parse header value", e.name);
        else return e.message();
      },
      value_);
}

std::expected<HeaderMap, SessionError> header_map_from(const HeaderPairs& headers) {
  HeaderMap map;
  for (const auto& [name, value] : headers) {
    if (!codebase_snapshot_rpc::is_valid_header_name(name)) return std::unexpected(SessionError::InvalidHeaderName{name});
    if (!codebase_snapshot_rpc::is_valid_header_value(value)) return std::unexpected(SessionError::InvalidHeaderValue{name});
    map.insert(base::ascii_lowercase(name), value);
  }
  return map;
}

std::expected<std::shared_ptr<HistorySession>, SessionError> HistorySession::open(
    HistorySessionOptions options, std::shared_ptr<base::rt::Runtime> runtime) {
  auto url = parse_service_url(options.rpc_base_url);
  if (!url) return std::unexpected(SessionError::InvalidUrl{options.rpc_base_url, url.error()});
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected(SessionError::UnsupportedScheme{url->scheme});
  auto headers = header_map_from(options.request_headers);
  if (!headers) return std::unexpected(headers.error());

  auto client = share_existing(url->serialization, *headers, options.auth_token);
  if (!client) return std::unexpected(client.error());
  if (*client == nullptr) {
    client = create_client(url->serialization, std::move(*headers), options.auth_token, std::move(runtime));
    if (!client) return std::unexpected(client.error());
  }

  auto state = codebase_snapshot_state::state_db::connect(options.snapshots_base_dir);
  if (!state) return std::unexpected(SessionError(std::move(state.error())));
  // A cycle's statements touch pages all over the commit tables of a large
  // history; the default cache of 2 MB would be that much memory above idle
  // in every cycle, once it is given back between cycles. The pages are in
  // the system's file cache: a small cache costs reads, not disk. A failure
  // leaves the default.
  (void)(*state)->lock()->execute_batch(kCachePragma);
  return std::make_shared<HistorySession>(
      HistorySessionState{std::move(options.snapshots_base_dir), std::move(*client), std::move(*state), {}});
}

void HistorySession::dispose() {
  std::optional<HistorySessionState> state;
  {
    std::lock_guard lock(mutex_);
    state.swap(state_);
  }
  if (state) state->cancel.raise();
}

void HistorySession::set_auth_token(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (state_) codebase_snapshot_rpc::store_history_auth_token(*state_->client->shared().token, token);
}

std::expected<void, SessionError> HistorySession::set_request_headers(HeaderMap headers) {
  std::lock_guard lock(mutex_);
  if (!state_) return {};
  if (auto set = codebase_snapshot_rpc::set_request_headers(*state_->client->shared().headers, std::move(headers)); !set)
    return std::unexpected(SessionError(set.error()));
  return {};
}

std::optional<HistorySessionState> HistorySession::live_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool HistorySession::try_begin_cycle(const std::string& codebase_key) {
  std::lock_guard lock(mutex_);
  return cycles_running_.insert(codebase_key).second;
}

void HistorySession::end_cycle(const std::string& codebase_key) {
  std::lock_guard lock(mutex_);
  cycles_running_.erase(codebase_key);
}

}  // namespace history_session
