#include "codebase_snapshot_rpc/headers.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"

namespace codebase_snapshot_rpc {

BearerValue bearer_header_value(std::string_view token) {
  std::string value = "Bearer ";
  value.append(token);
  if (!is_valid_header_value(value)) value = "Bearer ";
  return BearerValue{std::move(value)};
}

std::expected<RequestHeaders, RpcError> RequestHeaders::make(HeaderMap map) {
  for (auto name : map.names()) {
    if (std::find(MANAGED_NAMES.begin(), MANAGED_NAMES.end(), name) != MANAGED_NAMES.end())
      return std::unexpected(RpcError(
          RpcError::Kind::Setup,
          fmt::format(
              "RequestHeaders rejects managed header `{}`; see `RequestHeaders::MANAGED_NAMES` for the full list",
              name)));
  }
  return RequestHeaders(std::move(map));
}

void store_history_auth_token(TokenCell& cell, std::string_view token) { cell.store(bearer_header_value(token)); }

std::expected<void, RpcError> set_request_headers(HeaderCell& cell, HeaderMap map) {
  auto validated = RequestHeaders::make(std::move(map));
  if (!validated) return std::unexpected(std::move(validated.error()));
  cell.store(std::move(*validated));
  return {};
}

std::string format_uuid(const std::array<unsigned char, 16>& b) {
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::panic("the operating system's random source failed");
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return format_uuid(b);
}

void apply_request_headers(HeaderMap& request, const TokenCell& token, const HeaderCell& extra) {
  auto extras = extra.load();
  if (extras->empty()) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      LOG_WARN("codebase_snapshot_rpc::layer::header", "RequestHeaders is empty; consumer may not have pushed yet");
    });
  }
  for (const auto& [name, value] : extras->map().entries()) request.insert(name, value);
  request.insert("x-request-id", random_uuid_v4());
  auto bearer = token.load();
  request.insert("authorization", bearer->value);
}

}  // namespace codebase_snapshot_rpc
