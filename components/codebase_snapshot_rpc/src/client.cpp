#include <algorithm>

#include <curl/curl.h>

#include <fmt/format.h>

#include "codebase_snapshot_rpc/messages.hpp"
#include "codebase_snapshot_rpc/pacing.hpp"
#include "codebase_snapshot_rpc/snapshot_rpc.hpp"
#include "connect_protocol.hpp"
#include "transport.hpp"
#include "codebase_snapshot_rpc/trust_store.hpp"

namespace codebase_snapshot_rpc {
namespace {

using namespace std::chrono_literals;

RpcError setup_error(std::string message) { return RpcError(RpcError::Kind::Setup, std::move(message)); }

struct ParsedUrl {
  std::string scheme;
  std::string origin;
  std::string path;
};

std::expected<ParsedUrl, std::string> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::unexpected(std::string("out of memory"));
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  auto get = [&](CURLUPart part) -> std::string {
    char* out = nullptr;
    if (curl_url_get(url.get(), part, &out, 0) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  };
  ParsedUrl p;
  p.scheme = get(CURLUPART_SCHEME);
  p.path = get(CURLUPART_PATH);
  curl_url_set(url.get(), CURLUPART_PATH, "/", 0);
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  p.origin = get(CURLUPART_URL);
  if (!p.origin.empty() && p.origin.back() == '/') p.origin.pop_back();
  for (auto& c : p.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return p;
}

CallError decode_failure(const protowire::DecodeError& e) {
  return CallError{Code::Internal, "failed to decode response: " + e.message(), {}, {}, {}};
}

}  // namespace

std::expected<std::shared_ptr<SnapshotRpcClient>, RpcError> SnapshotRpcClient::create(
    SnapshotRpcClientOptions options, std::shared_ptr<TokenCell> token, std::shared_ptr<HeaderCell> headers) {
  std::shared_ptr<SnapshotRpcClient> client(new SnapshotRpcClient());
  client->base_url_ = options.base_url;
  client->shared_ = std::make_shared<RpcSharedState>(options.upload_pacing, std::move(token), std::move(headers));

  auto url = parse_url(options.base_url);
  if (!url) return std::unexpected(setup_error("invalid base_url: " + url.error()));
  detail::TransportConfig config;
  if (url->scheme == "https") {
    // TLS 1.2 and 1.3 are set per transfer; OpenSSL 3 serves both.
    auto trust = TrustStore::load_system();
    if (!trust) return std::unexpected(setup_error("failed to build platform TLS verifier: " + trust.error()));
    config.tls = true;
    config.trust = std::move(*trust);
  } else if (url->scheme == "http") {
    config.tls = false;
  } else {
    return std::unexpected(setup_error(fmt::format("unsupported URL scheme {}; expected http or https", url->scheme)));
  }
  client->origin_ = std::move(url->origin);
  client->base_path_ = std::move(url->path);
  client->default_timeout_ = options.request_timeout;
  client->clocks_ = options.clocks ? std::move(options.clocks) : std::make_shared<const Clocks>();
  if (!options.runtime) return std::unexpected(setup_error("no asynchronous runtime"));
  client->transport_ = detail::Transport::create(std::move(options.runtime), std::move(config));
  return client;
}

SnapshotRpcClient::~SnapshotRpcClient() = default;

std::span<char> PackfileChunkBody::prepare(const CodebaseUuid& codebase, std::string_view upload_id,
                                           std::uint32_t chunk_index, std::size_t data_size) {
  // A call still holding the last request keeps it; this one gets a new buffer.
  std::shared_ptr<std::string> bytes = bytes_.use_count() == 1 ? std::const_pointer_cast<std::string>(bytes_)
                                                                : std::make_shared<std::string>();
  bytes_.reset();
  encode_upload_packfile_chunk_request_head(*bytes, format_uuid(codebase), upload_id, chunk_index, data_size);
  const std::size_t head = bytes->size();
  bytes->resize(head + data_size);
  data_size_ = data_size;
  bytes_ = bytes;
  return std::span<char>(bytes->data() + head, data_size);
}

base::rt::Task<std::expected<std::string, CallError>> SnapshotRpcClient::unary_call(std::string procedure,
                                                                                    std::string body,
                                                                                    UnaryCallOptions options) {
  return unary_call(std::move(procedure), std::make_shared<const std::string>(std::move(body)), std::move(options));
}

base::rt::Task<std::expected<std::string, CallError>> SnapshotRpcClient::unary_call(
    std::string procedure, std::shared_ptr<const std::string> body, UnaryCallOptions options) {
  auto timeout = options.timeout.value_or(default_timeout_);
  auto announced = detail::announced_timeout_ms(timeout);

  HeaderMap headers;
  headers.insert("content-type", "application/proto");
  headers.insert("connect-protocol-version", "1");
  headers.insert("accept-encoding", "gzip");
  headers.insert("connect-timeout-ms", std::to_string(announced));
  for (const auto& [name, value] : options.extra_headers.entries()) headers.insert(name, value);

  // Rate-limit layer: the internal header never leaves the process.
  auto rate = parse_rate_limit(headers.remove(kRateLimitHeader));
  // Header layer.
  apply_request_headers(headers, *shared_->token, *shared_->headers);

  detail::HttpRequest request;
  request.url = origin_ + detail::join_request_path(base_path_, procedure);
  request.headers = std::move(headers);
  request.body = std::move(body);
  if (rate > 0) request.pace = pace_schedule(rate);

  auto transport = transport_;  // the call keeps the transport alive
  auto perform = transport->perform(std::move(request));
  auto raced = base::rt::timeout(std::chrono::milliseconds(announced), std::move(perform));
  auto outcome = co_await std::move(raced);
  if (!outcome)
    co_return std::unexpected(CallError{Code::DeadlineExceeded, "client-side deadline exceeded", {}, {}, {}});
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  auto reply = detail::interpret_response(std::move(**outcome));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->message);
}

base::rt::Task<std::expected<CreatePackfileUploadOutcome, RpcError>> SnapshotRpcClient::create_packfile_upload(
    CodebaseUuid codebase, std::string pack_checksum, std::string sha256, std::uint64_t size_bytes) {
  auto body = encode_create_packfile_upload_request(format_uuid(codebase), pack_checksum, sha256, size_bytes);
  auto call = unary_call(std::string(kCreatePackfileUploadPath), std::move(body), {});
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(RpcError::from_connect_error(std::move(reply.error())));
  auto decoded = decode_create_packfile_upload_response(*reply);
  if (!decoded) co_return std::unexpected(RpcError::from_connect_error(decode_failure(decoded.error())));
  auto& result = decoded->result;
  if (std::holds_alternative<std::monostate>(result))
    co_return std::unexpected(
        RpcError(RpcError::Kind::Malformed, "missing oneof create_packfile_upload_response.result"));
  if (std::holds_alternative<PackfileAlreadyPresent>(result)) co_return PackfileAlreadyUploaded{};
  auto& session = std::get<PackfileUploadSession>(result);
  if (!session.upload_method)
    co_return std::unexpected(RpcError(RpcError::Kind::Malformed, "missing upload method message"));
  if (!session.upload_method->chunked)
    co_return std::unexpected(RpcError(RpcError::Kind::Malformed, "missing oneof packfile_upload_method.method"));
  co_return PackfileUpload{std::move(session.upload_id), session.upload_method->chunked->chunk_size_bytes};
}

base::rt::Task<std::expected<void, RpcError>> SnapshotRpcClient::upload_packfile_chunk(
    CodebaseUuid codebase, std::string upload_id, std::uint32_t chunk_index, std::shared_ptr<const std::string> data) {
  PackfileChunkBody chunk;
  const std::span<char> room = chunk.prepare(codebase, upload_id, chunk_index, data ? data->size() : 0);
  if (data) std::copy(data->begin(), data->end(), room.begin());
  data.reset();
  auto call = upload_packfile_chunk(std::move(chunk));
  co_return co_await std::move(call);
}

base::rt::Task<std::expected<void, RpcError>> SnapshotRpcClient::upload_packfile_chunk(PackfileChunkBody chunk) {
  auto shared = shared_;
  base::rt::Permit permit;
  if (shared->upload_pacing) {
    auto acquire = shared->upload_semaphore.acquire();
    permit = co_await std::move(acquire);
  }
  const std::uint64_t length = chunk.data_size();
  UploadPlan plan;
  UnaryCallOptions options;
  if (shared->upload_pacing) {
    {
      std::lock_guard lock(shared->throttle_mutex);
      plan = plan_upload(shared->throttle, clocks_->wall(), length);
    }
    options.timeout = plan.timeout;
    if (!plan.probe()) options.extra_headers.insert(std::string(kRateLimitHeader), std::to_string(plan.rate_limit));
  }
  auto start = clocks_->monotonic();
  auto call = unary_call(std::string(kUploadPackfileChunkPath), chunk.bytes(), std::move(options));
  auto reply = co_await std::move(call);
  auto end = clocks_->monotonic();
  auto elapsed = end > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(end - start)
                             : std::chrono::nanoseconds(0);
  std::expected<void, RpcError> result;
  if (reply) {
    if (auto decoded = decode_empty_response(*reply); !decoded)
      reply = std::unexpected(decode_failure(decoded.error()));
  }
  if (reply) {
    if (shared->upload_pacing) {
      std::lock_guard lock(shared->throttle_mutex);
      record_success(shared->throttle, plan, length, elapsed, clocks_->wall());
    }
  } else {
    auto error = RpcError::from_connect_error(std::move(reply.error()));
    if (shared->upload_pacing) {
      std::lock_guard lock(shared->throttle_mutex);
      error = record_failure(shared->throttle, plan, std::move(error));
    }
    result = std::unexpected(std::move(error));
  }
  permit.release();
  chunk = {};
  co_return result;
}

base::rt::Task<std::expected<void, RpcError>> SnapshotRpcClient::complete_packfile_upload(CodebaseUuid codebase,
                                                                                          std::string upload_id) {
  auto body = encode_complete_packfile_upload_request(format_uuid(codebase), upload_id);
  auto call = unary_call(std::string(kCompletePackfileUploadPath), std::move(body), {});
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(RpcError::from_connect_error(std::move(reply.error())));
  if (auto decoded = decode_empty_response(*reply); !decoded)
    co_return std::unexpected(RpcError::from_connect_error(decode_failure(decoded.error())));
  co_return std::expected<void, RpcError>{};
}

}  // namespace codebase_snapshot_rpc
