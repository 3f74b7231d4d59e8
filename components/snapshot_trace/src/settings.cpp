#include "snapshot_trace/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace snapshot_trace {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes the byte; a malformed escape is kept as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]);
      int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// A non-negative integer variable; absent when unset or not a number.
std::optional<std::uint64_t> unsigned_env(const EnvLookup& env, std::string_view name) {
  auto text = env(name);
  if (!text) return std::nullopt;
  std::string_view v = trim(*text);
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

std::uint32_t limit_env(const EnvLookup& env, std::string_view name, std::uint32_t fallback) {
  auto v = unsigned_env(env, name);
  return v ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, UINT32_MAX)) : fallback;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

BatchSettings batch_settings_from_env(const EnvLookup& env) {
  BatchSettings s;
  if (auto v = unsigned_env(env, "OTEL_BSP_MAX_QUEUE_SIZE"); v && *v > 0) s.max_queue_size = *v;
  // At least 1 ms (0 would spin the export thread) and at most an hour;
  // the timeout at most INT32_MAX ms (larger ones overflow the clock).
  if (auto v = unsigned_env(env, "OTEL_BSP_SCHEDULE_DELAY"))
    s.schedule_delay = std::chrono::milliseconds(std::clamp<std::uint64_t>(*v, 1, 3'600'000));
  if (auto v = unsigned_env(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE"); v && *v > 0) s.max_export_batch_size = *v;
  if (auto v = unsigned_env(env, "OTEL_BSP_EXPORT_TIMEOUT"))
    s.export_timeout = std::chrono::milliseconds(std::min<std::uint64_t>(*v, INT32_MAX));
  s.max_export_batch_size = std::min(s.max_export_batch_size, s.max_queue_size);
  return s;
}

SpanLimits span_limits_from_env(const EnvLookup& env) {
  SpanLimits limits;
  limits.max_attributes = limit_env(env, "OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", limits.max_attributes);
  limits.max_events = limit_env(env, "OTEL_SPAN_EVENT_COUNT_LIMIT", limits.max_events);
  limits.max_links = limit_env(env, "OTEL_SPAN_LINK_COUNT_LIMIT", limits.max_links);
  return limits;
}

void set_attribute(Resource& resource, std::string key, AttributeValue value) {
  auto it = std::find_if(resource.attributes.begin(), resource.attributes.end(),
                         [&](const KeyValue& kv) { return kv.key == key; });
  if (it != resource.attributes.end()) it->value = std::move(value);
  else resource.attributes.push_back({std::move(key), std::move(value)});
}

Resource default_resource(const EnvLookup& env) {
  Resource r;
  set_attribute(r, "service.name", std::string("unknown_service"));
  set_attribute(r, "telemetry.sdk.language", std::string("cpp"));
  set_attribute(r, "telemetry.sdk.name", std::string("dorvil-snapshot-trace"));
  set_attribute(r, "telemetry.sdk.version", std::string("1.0.0"));
  if (auto attrs = env("OTEL_RESOURCE_ATTRIBUTES"))
    for (auto& [k, v] : parse_key_value_list(*attrs)) set_attribute(r, std::move(k), std::move(v));
  if (auto name = env("OTEL_SERVICE_NAME"); name && !name->empty()) set_attribute(r, "service.name", *name);
  return r;
}

std::vector<std::pair<std::string, std::string>> parse_key_value_list(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = percent_decode(trim(entry.substr(0, eq)));
    if (key.empty()) continue;
    out.emplace_back(std::move(key), percent_decode(trim(entry.substr(eq + 1))));
  }
  return out;
}

}  // namespace snapshot_trace
