#include <algorithm>

#include "snapshot_trace/http_client.hpp"

namespace snapshot_trace {

bool header_value_allowed(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::expected<HttpResponse, HttpError> DynamicAuthHttpClient::send(HttpRequest request,
                                                                   std::chrono::milliseconds timeout) {
  auto token = token_->load();  // held until the request is sent: a concurrent update frees it later
  if (!*token || (*token)->empty()) return HttpResponse{200, {}, {}};
  std::string value = "Bearer " + **token;
  if (header_value_allowed(value)) request.headers.insert("authorization", std::move(value));
  return inner_->send(std::move(request), timeout);
}

}  // namespace snapshot_trace
