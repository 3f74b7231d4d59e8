#include "index_build/build_reply.hpp"

#include <nlohmann/json.hpp>

namespace varno {

std::string BuildReply::to_json() const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["success"] = success ? nlohmann::ordered_json::array({success->first, success->second})
                           : nlohmann::ordered_json(nullptr);
  doc["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  // Texts that are not UTF-8 (paths, error messages) must not throw.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<BuildReply, IndexError> BuildReply::parse(std::string_view text) {
  const auto fail = [](std::string_view why) {
    return std::unexpected(IndexError::format(std::string("invalid build reply: ") + std::string(why)));
  };
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  BuildReply reply;
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail("\"error\" is not a string");
    reply.error = it->get<std::string>();
  }
  if (auto it = doc.find("success"); it != doc.end() && !it->is_null()) {
    if (!it->is_array() || it->size() != 2) return fail("\"success\" is not a pair");
    const auto& count = (*it)[0];
    const auto& path = (*it)[1];
    if (!count.is_number_unsigned()) return fail("\"success\" count is not a non-negative integer");
    if (!path.is_string()) return fail("\"success\" path is not a string");
    reply.success.emplace(count.get<std::uint64_t>(), path.get<std::string>());
  }
  return reply;
}

}  // namespace varno
