#include "git_history_session_convert.hpp"

#include "napi_bridge/fields.hpp"
#include "napi_bridge/string_map.hpp"

namespace workspace_native::history {
namespace {

constexpr const char* kOptionsType = "GitHistorySessionOptions";

}  // namespace

std::expected<history_session::HeaderPairs, napi_bridge::NativeError> request_headers_from_js(napi_env env,
                                                                                            napi_value value) {
  auto map = napi_bridge::to_string_map(env, value);
  if (!map) return std::unexpected(map.error());
  return history_session::HeaderPairs(map->begin(), map->end());
}

std::expected<history_session::HistorySessionOptions, napi_bridge::NativeError> history_session_options_from_js(
    napi_env env, napi_value value) {
  history_session::HistorySessionOptions options;
  for (auto [field, out] : {std::pair{"snapshotsBaseDir", &options.snapshots_base_dir},
                            std::pair{"rpcBaseUrl", &options.rpc_base_url}, std::pair{"authToken", &options.auth_token}}) {
    auto text = napi_bridge::read_required_string_field(env, value, kOptionsType, field);
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  auto headers = napi_bridge::read_field(env, value, "requestHeaders");
  if (!headers) return std::unexpected(napi_bridge::on_field(headers.error(), kOptionsType, "requestHeaders"));
  if (!headers->has_value()) return std::unexpected(napi_bridge::missing_field("requestHeaders"));
  auto pairs = request_headers_from_js(env, **headers);
  if (!pairs) return std::unexpected(napi_bridge::on_field(pairs.error(), kOptionsType, "requestHeaders"));
  options.request_headers = std::move(*pairs);
  return options;
}

}  // namespace workspace_native::history
