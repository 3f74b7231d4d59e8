// The client of the backend snapshot service quorvane.v1.CodebaseSnapshotService.
//
// A history session builds one `SnapshotRpcClient` and uploads each history
// pack with three Connect unary calls over HTTP/2 or HTTP/1.1 (TLS for https
// URLs, plain TCP for http): `create_packfile_upload` announces the pack,
// `upload_packfile_chunk` sends it chunk by chunk, `complete_packfile_upload`
// closes the upload. Every request passes, from the outside in, the rate-limit
// layer (a throttled chunk's body is paced by the internal rate header, which
// never leaves the process), the header layer (host headers, request id,
// bearer token; headers.hpp) and the transport (libcurl on the shared asio
// runtime). Every failure is an `RpcError` (rpc_error.hpp).
//
// Chunk uploads of one client run one at a time, in arrival order, under the
// upload semaphore; the adaptive throttle (throttle.hpp) decides each one's
// rate and deadline. Dropping an operation (its task cancelled or timed out)
// cancels its HTTP request, withdraws a pending wait for the permit or gives
// the permit back, and leaves the throttle state as it was.
//
// Headers and bodies are never logged.
//
// Thread safety: a client is shared by reference and its operations may run
// concurrently from any runtime task; whoever awaits an operation keeps the
// client alive until it returns. The token and header cells may be
// replaced from any thread at any time; a request uses the values it read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime.hpp"
#include "base/semaphore.hpp"
#include "codebase_snapshot_rpc/header_map.hpp"
#include "codebase_snapshot_rpc/headers.hpp"
#include "codebase_snapshot_rpc/rpc_error.hpp"
#include "codebase_snapshot_rpc/throttle.hpp"

namespace codebase_snapshot_rpc {

namespace detail {
class Transport;
struct RawReply;
}  // namespace detail

using CodebaseUuid = std::array<unsigned char, 16>;

struct SnapshotRpcClientOptions {
  std::string base_url;  // "http" or "https"
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  bool upload_pacing = true;
  // The shared runtime; the client keeps it (not its threads) alive, since its
  // connections and timers live on it.
  std::shared_ptr<base::rt::Runtime> runtime;
  std::shared_ptr<const Clocks> clocks;  // null: the system's clocks
};

// State shared by all calls of one client.
struct RpcSharedState {
  explicit RpcSharedState(bool pacing, std::shared_ptr<TokenCell> t, std::shared_ptr<HeaderCell> h)
      : upload_pacing(pacing), token(std::move(t)), headers(std::move(h)) {}

  const bool upload_pacing;
  base::rt::Semaphore upload_semaphore{1};
  std::mutex throttle_mutex;
  ThrottleState throttle;  // guarded by throttle_mutex
  const std::shared_ptr<TokenCell> token;
  const std::shared_ptr<HeaderCell> headers;
};

struct UnaryCallOptions {
  HeaderMap extra_headers;
  std::optional<std::chrono::nanoseconds> timeout;
};

struct PackfileUpload {
  std::string upload_id;
  std::uint64_t chunk_size_bytes = 0;
};
struct PackfileAlreadyUploaded {};
using CreatePackfileUploadOutcome = std::variant<PackfileUpload, PackfileAlreadyUploaded>;

inline constexpr std::string_view kCreatePackfileUploadPath =
    "/quorvane.v1.CodebaseSnapshotService/CreatePackfileUpload";
inline constexpr std::string_view kUploadPackfileChunkPath = "/quorvane.v1.CodebaseSnapshotService/UploadPackfileChunk";
inline constexpr std::string_view kCompletePackfileUploadPath =
    "/quorvane.v1.CodebaseSnapshotService/CompletePackfileUpload";

// The encoded request of one packfile chunk, its data read in place by the
// caller. One body serves every chunk of an upload: a chunk is held once,
// never copied into a request, and once no call holds the body any more the
// next `prepare` reuses its buffer instead of allocating another.
//
// Thread safety: one body belongs to one upload; calls get copies.
class PackfileChunkBody {
 public:
  // Lays out the request of chunk `chunk_index` with room for `data_size`
  // bytes of data, and returns that room.
  std::span<char> prepare(const CodebaseUuid& codebase, std::string_view upload_id, std::uint32_t chunk_index,
                          std::size_t data_size);
  std::size_t data_size() const { return data_size_; }
  const std::shared_ptr<const std::string>& bytes() const { return bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t data_size_ = 0;
};

class SnapshotRpcClient {
 public:
  // Builds the client; opens no connection. Errors are `Setup`.
  static std::expected<std::shared_ptr<SnapshotRpcClient>, RpcError> create(SnapshotRpcClientOptions options,
                                                                            std::shared_ptr<TokenCell> token,
                                                                            std::shared_ptr<HeaderCell> headers);
  ~SnapshotRpcClient();

  base::rt::Task<std::expected<CreatePackfileUploadOutcome, RpcError>> create_packfile_upload(
      CodebaseUuid codebase, std::string pack_checksum, std::string sha256, std::uint64_t size_bytes);

  base::rt::Task<std::expected<void, RpcError>> upload_packfile_chunk(CodebaseUuid codebase, std::string upload_id,
                                                                      std::uint32_t chunk_index,
                                                                      std::shared_ptr<const std::string> data);
  base::rt::Task<std::expected<void, RpcError>> upload_packfile_chunk(PackfileChunkBody chunk);

  base::rt::Task<std::expected<void, RpcError>> complete_packfile_upload(CodebaseUuid codebase, std::string upload_id);

  RpcSharedState& shared() { return *shared_; }
  const std::string& base_url() const { return base_url_; }

  // One Connect unary call through the request stack; the message bytes of a
  // successful response.
  base::rt::Task<std::expected<std::string, CallError>> unary_call(std::string procedure, std::string body,
                                                                   UnaryCallOptions options);
  base::rt::Task<std::expected<std::string, CallError>> unary_call(std::string procedure,
                                                                   std::shared_ptr<const std::string> body,
                                                                   UnaryCallOptions options);

 private:
  SnapshotRpcClient() = default;

  std::string base_url_;
  std::string origin_;     // scheme://authority
  std::string base_path_;  // without query
  std::chrono::nanoseconds default_timeout_{};
  std::shared_ptr<const Clocks> clocks_;
  std::shared_ptr<detail::Transport> transport_;
  std::shared_ptr<RpcSharedState> shared_;
};

}  // namespace codebase_snapshot_rpc
