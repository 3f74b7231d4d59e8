#include "codebase_snapshot_rpc/header_map.hpp"
#include "snapshot_trace/http_client.hpp"

namespace snapshot_trace {

std::expected<HttpResponse, HttpError> DynamicAuthHttpClient::send(HttpRequest request,
                                                                   std::chrono::milliseconds timeout) {
  auto token = token_->load();  // held until the request is sent: a concurrent update frees it later
  if (!*token || (*token)->empty()) return HttpResponse{200, {}, {}};
  std::string value = "Bearer " + **token;
  if (codebase_snapshot_rpc::is_valid_header_value(value)) request.headers.insert("authorization", std::move(value));
  return inner_->send(std::move(request), timeout);
}

}  // namespace snapshot_trace
