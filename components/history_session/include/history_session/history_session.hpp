// Component map (history_session): the commit-history upload of one session.
//   history_session.hpp  the session, its options and errors (this file)
//   upload_cycle.hpp     one cycle: compute, upload, finalise, result
//   finalize.hpp         settling a cycle's batch in state.db
//   cycle_result.hpp     outcomes, the host's result, metrics and events
//   codebase_id.hpp      codebase ids in their UUID text forms
//   service_url.hpp      the backend base URL and its serialisation
//
// A `HistorySession` binds three things: the service client of one backend
// base URL, shared by every session of the process on the same URL (the
// process-wide registry keyed by the URL's serialisation; entries live until
// the process ends), its own connection to `<snapshots base>/state/state.db`,
// and a cancellation signal that `dispose` raises. A session on a URL that is
// already registered hands the client its own token and extra headers, for
// every session on that client.
//
// Data flow: the host opens a session, then runs cycles (`run_cycle`), each
// of which takes the session's live state once, packs new commits on the
// blocking pool, uploads the pack through the shared client, and settles the
// batch; `dispose` ends the session at once (a running cycle sees the signal
// and ends its upload as aborted).
//
// Thread safety: every member may be called from any thread. The session
// lock guards only whether the session is live; the registry lock only the
// registry; the two are never held together. The state connection has its
// own lock, held by a cycle's blocking steps.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel_signal.hpp"
#include "base/runtime.hpp"
#include "codebase_snapshot_rpc/header_map.hpp"
#include "codebase_snapshot_rpc/rpc_error.hpp"
#include "codebase_snapshot_rpc/snapshot_rpc.hpp"
#include "codebase_snapshot_state/connection.hpp"
#include "codebase_snapshot_state/state_error.hpp"

namespace history_session {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HistorySessionOptions {
  std::string snapshots_base_dir;  // used as given
  std::string rpc_base_url;        // http or https
  std::string auth_token;
  HeaderPairs request_headers;     // extra headers of every request
};

class SessionError {
 public:
  struct InvalidUrl {
    std::string url;
    std::string reason;
  };
  struct UnsupportedScheme {
    std::string scheme;
  };
  struct InvalidHeaderName {
    std::string name;
  };
  struct InvalidHeaderValue {
    std::string name;
  };
  using Variant = std::variant<InvalidUrl, UnsupportedScheme, InvalidHeaderName, InvalidHeaderValue,
                               codebase_snapshot_rpc::RpcError, codebase_snapshot_state::StateError>;

  template <typename E>
  SessionError(E e) : value_(std::move(e)) {}
  const Variant& value() const { return value_; }
  template <typename T>
  const T* get() const { return std::get_if<T>(&value_); }

  // "invalid rpcBaseUrl {}: {}", "rpcBaseUrl scheme must be http or https,
  // got {}", "invalid header name {}: invalid HTTP header name", "invalid
  // header value for {}: failed to parse header value", or the client's or
  // the state store's own text.
  std::string message() const;

 private:
  Variant value_;
};

// The extra headers as an HTTP header map: names folded to lower case, a
// repeated name (in any letter case) keeping the later value.
std::expected<codebase_snapshot_rpc::HeaderMap, SessionError> header_map_from(const HeaderPairs& headers);

// What a live session holds; a cycle takes its own copy (shared handles).
struct HistorySessionState {
  std::string snapshots_base_dir;
  std::shared_ptr<codebase_snapshot_rpc::SnapshotRpcClient> client;
  codebase_snapshot_state::StateConnectionRef state;
  base::rt::CancelSignal cancel;
};

class HistorySession {
 public:
  // Checks the URL and headers, takes (or creates) the URL's shared client,
  // then opens, migrates and recovers the state database. Whatever it did to
  // the shared client before a failure stays.
  static std::expected<std::shared_ptr<HistorySession>, SessionError> open(
      HistorySessionOptions options, std::shared_ptr<base::rt::Runtime> runtime);

  // Raises the cancellation signal and lets go of the session's state; a
  // second call does nothing.
  void dispose();
  // Nothing happens on a disposed session.
  void set_auth_token(std::string_view token);
  std::expected<void, SessionError> set_request_headers(codebase_snapshot_rpc::HeaderMap headers);

  // A copy of the live state; nothing once disposed.
  std::optional<HistorySessionState> live_state() const;

  // One cycle per codebase at a time: false while another cycle of this
  // session holds `codebase_key`. The holder ends it with `end_cycle`.
  bool try_begin_cycle(const std::string& codebase_key);
  void end_cycle(const std::string& codebase_key);

  explicit HistorySession(HistorySessionState state) : state_(std::move(state)) {}

 private:
  mutable std::mutex mutex_;
  std::optional<HistorySessionState> state_;
  std::set<std::string> cycles_running_;
};

}  // namespace history_session
