#include "snapvault/metadata/snapshot_metadata.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/white_space.hpp"

namespace snapvault::metadata {

namespace {

constexpr std::string_view kHeader = "dorvil-snapshot";
constexpr const char* kTypesTarget = "codebase_snapshot::types";

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else out.push_back(c);
    }
  }
  out.push_back('"');
}

bool is_agent(SnapshotReason::Kind kind) {
  return kind == SnapshotReason::Kind::AgentRequestStart || kind == SnapshotReason::Kind::AgentRequestEnd;
}

// --- a small JSON reader: values kept as parsed, objects as ordered pairs --

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: the decoded text; Number: the literal
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<Json> document() {
    auto value = parse_value(0);
    skip_space();
    if (!value || pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<Json> parse_value(int depth) {
    if (depth > 128) return std::nullopt;
    skip_space();
    if (pos_ >= s_.size()) return std::nullopt;
    Json value;
    const char c = s_[pos_];
    if (c == '{') {
      value.kind = Json::Kind::Object;
      ++pos_;
      skip_space();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return value;
      }
      for (;;) {
        skip_space();
        auto key = parse_string();
        if (!key) return std::nullopt;
        skip_space();
        if (pos_ >= s_.size() || s_[pos_] != ':') return std::nullopt;
        ++pos_;
        auto member = parse_value(depth + 1);
        if (!member) return std::nullopt;
        value.members.emplace_back(std::move(*key), std::move(*member));
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          return value;
        }
        return std::nullopt;
      }
    }
    if (c == '[') {
      value.kind = Json::Kind::Array;
      ++pos_;
      skip_space();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return value;
      }
      for (;;) {
        auto item = parse_value(depth + 1);
        if (!item) return std::nullopt;
        value.items.push_back(std::move(*item));
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return value;
        }
        return std::nullopt;
      }
    }
    if (c == '"') {
      auto text = parse_string();
      if (!text) return std::nullopt;
      value.kind = Json::Kind::String;
      value.text = std::move(*text);
      return value;
    }
    if (literal("true")) {
      value.kind = Json::Kind::Bool;
      value.boolean = true;
      return value;
    }
    if (literal("false")) {
      value.kind = Json::Kind::Bool;
      return value;
    }
    if (literal("null")) return value;
    return parse_number();
  }

  std::optional<Json> parse_number() {
    const std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    const std::size_t int_start = pos_;
    const std::size_t int_digits = digits();
    if (int_digits == 0 || (int_digits > 1 && s_[int_start] == '0')) return std::nullopt;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return std::nullopt;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return std::nullopt;
    }
    Json value;
    value.kind = Json::Kind::Number;
    value.text = std::string(s_.substr(start, pos_ - start));
    return value;
  }

  std::optional<unsigned> hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, v, 16);
    if (ec != std::errc() || end != s_.data() + pos_ + 4) return std::nullopt;
    pos_ += 4;
    return v;
  }

  std::optional<std::string> parse_string() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      switch (s_[pos_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return std::nullopt;
          char32_t code = *unit;
          if (code >= 0xDC00 && code <= 0xDFFF) return std::nullopt;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (!literal("\\u")) return std::nullopt;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          base::append_utf8(out, code);
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool is_integer_literal(const std::string& text) { return text.find_first_of(".eE") == std::string::npos; }

std::optional<double> as_double(const Json& value) {
  if (value.kind != Json::Kind::Number) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), out);
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc() || end != value.text.data() + value.text.size()) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> as_u32(const Json& value) {
  if (value.kind != Json::Kind::Number || !is_integer_literal(value.text) || value.text.starts_with('-'))
    return std::nullopt;
  std::uint32_t out = 0;
  auto [end, ec] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), out);
  if (ec != std::errc() || end != value.text.data() + value.text.size()) return std::nullopt;
  return out;
}

std::optional<SnapshotReason> read_reason(const Json& value) {
  if (value.kind != Json::Kind::Object) return std::nullopt;
  const Json* type = nullptr;
  for (const auto& [key, member] : value.members) {
    if (key != "type") continue;
    if (type != nullptr) return std::nullopt;
    type = &member;
  }
  if (type == nullptr || type->kind != Json::Kind::String) return std::nullopt;
  SnapshotReason reason;
  using Kind = SnapshotReason::Kind;
  bool known = false;
  for (Kind kind : {Kind::Manual, Kind::EngineStartup, Kind::AgentRequestStart, Kind::AgentRequestEnd}) {
    if (type->text == reason_type_name(kind)) {
      reason.kind = kind;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  if (!is_agent(reason.kind)) return reason;
  const Json* request = nullptr;
  for (const auto& [key, member] : value.members) {
    if (key != "requestId") continue;
    if (request != nullptr) return std::nullopt;
    request = &member;
  }
  if (request == nullptr || request->kind != Json::Kind::String) return std::nullopt;
  reason.request_id = request->text;
  return reason;
}

struct Wire {
  std::uint32_t version = 0;
  SnapshotReason reason;
  std::optional<std::string> ignore_blob_id;
  std::optional<double> latency_seconds;
};

std::optional<Wire> read_wire(const Json& value) {
  const Json* fields[4] = {nullptr, nullptr, nullptr, nullptr};  // v, reason, ignoreBlobId, latencySeconds
  static constexpr std::string_view kNames[4] = {"v", "reason", "ignoreBlobId", "latencySeconds"};
  if (value.kind == Json::Kind::Object) {
    for (const auto& [key, member] : value.members) {
      for (int i = 0; i < 4; ++i) {
        if (key != kNames[i]) continue;
        if (fields[i] != nullptr) return std::nullopt;  // a key given twice
        fields[i] = &member;
      }
    }
  } else if (value.kind == Json::Kind::Array) {
    if (value.items.size() < 2 || value.items.size() > 4) return std::nullopt;
    for (std::size_t i = 0; i < value.items.size(); ++i) fields[i] = &value.items[i];
  } else {
    return std::nullopt;
  }
  if (fields[0] == nullptr || fields[1] == nullptr) return std::nullopt;
  Wire wire;
  auto version = as_u32(*fields[0]);
  if (!version) return std::nullopt;
  wire.version = *version;
  auto reason = read_reason(*fields[1]);
  if (!reason) return std::nullopt;
  wire.reason = std::move(*reason);
  if (fields[2] != nullptr && fields[2]->kind != Json::Kind::Null) {
    if (fields[2]->kind != Json::Kind::String) return std::nullopt;
    wire.ignore_blob_id = fields[2]->text;
  }
  if (fields[3] != nullptr && fields[3]->kind != Json::Kind::Null) {
    auto seconds = as_double(*fields[3]);
    if (!seconds) return std::nullopt;
    wire.latency_seconds = *seconds;
  }
  return wire;
}

std::optional<std::chrono::nanoseconds> latency_of(double seconds) {
  if (!(seconds >= 0) || seconds >= 18446744073709551616.0) {
    LOG_WARN(kTypesTarget, fmt::format("ignoring invalid latencySeconds {}", seconds));
    return std::nullopt;
  }
  // Whole seconds are exact; the fraction rounds to the nearest nanosecond,
  // halfway cases to even.
  const double whole = std::floor(seconds);
  double nanos = std::nearbyint((seconds - whole) * 1e9);
  long double total = static_cast<long double>(whole) * 1e9L + static_cast<long double>(nanos);
  if (total > static_cast<long double>(INT64_MAX)) total = static_cast<long double>(INT64_MAX);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

class ReasonMetadata final : public CommitMetadata {
 public:
  explicit ReasonMetadata(SnapshotReason reason) : reason_(std::move(reason)) {}
  std::string render_message(std::string_view ignore_blob_id, std::chrono::nanoseconds latency) const override {
    return render_metadata_message(reason_, ignore_blob_id, latency);
  }

 private:
  SnapshotReason reason_;
};

}  // namespace

std::string format_json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  // Shortest digits and decimal exponent: d.ddd e±x.
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.starts_with('-')) {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits(sci.substr(0, 1));
  if (e > 1) digits += sci.substr(2, e - 2);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // position of the decimal point after the first digit
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string render_metadata_message(const SnapshotReason& reason, std::string_view ignore_blob_id,
                                    std::chrono::nanoseconds latency) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(latency);
  const double latency_seconds =
      static_cast<double>(seconds.count()) + static_cast<double>((latency - seconds).count()) / 1e9;
  std::string json = "{\"v\":1,\"reason\":{\"type\":";
  append_json_string(json, reason_type_name(reason.kind));
  if (is_agent(reason.kind)) {
    json += ",\"requestId\":";
    append_json_string(json, reason.request_id);
  }
  json += "},\"ignoreBlobId\":";
  append_json_string(json, ignore_blob_id);
  json += ",\"latencySeconds\":";
  json += format_json_number(latency_seconds);
  json += "}";
  return std::string(kHeader) + "\n\n" + json;
}

std::optional<SnapshotMetadata> parse_snapshot_metadata(std::string_view message) {
  std::vector<std::string_view> lines;
  while (!message.empty()) {
    const std::size_t nl = message.find('\n');
    std::string_view line = message.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    message.remove_prefix(nl + 1);
  }
  if (lines.empty() || base::trim_white_space(lines[0]) != kHeader) return std::nullopt;
  if (lines.size() < 2 || !base::trim_white_space(lines[1]).empty()) return std::nullopt;
  std::string body;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (i > 2) body.push_back('\n');
    body += lines[i];
  }
  if (body.empty()) return std::nullopt;
  auto json = Reader(body).document();
  if (!json) return std::nullopt;
  auto wire = read_wire(*json);
  if (!wire) return std::nullopt;
  if (wire->version != 1) return SnapshotMetadata{UnsupportedMetadata{wire->version}};

  SnapshotMetadataV1 v1;
  v1.reason = std::move(wire->reason);
  if (wire->ignore_blob_id) {
    const std::string& text = *wire->ignore_blob_id;
    if (auto id = Oid::parse_hex(text)) {
      v1.ignore_blob_id = *id;
    } else {
      LOG_WARN(kTypesTarget, fmt::format("ignoring malformed ignoreBlobId '{}': {}", text, id.error()));
    }
  }
  if (wire->latency_seconds) v1.latency = latency_of(*wire->latency_seconds);
  return SnapshotMetadata{std::move(v1)};
}

CommitMessage into_engine_metadata(const SnapshotMetadata& metadata) {
  if (const auto* unsupported = std::get_if<UnsupportedMetadata>(&metadata))
    base::panic_formatted(fmt::format("cannot serialize unsupported metadata version {}", unsupported->version));
  return CommitMessage::metadata(std::make_shared<ReasonMetadata>(std::get<SnapshotMetadataV1>(metadata).reason));
}

std::string_view reason_type_name(SnapshotReason::Kind kind) {
  switch (kind) {
    case SnapshotReason::Kind::Manual: return "MANUAL";
    case SnapshotReason::Kind::EngineStartup: return "ENGINE_STARTUP";
    case SnapshotReason::Kind::AgentRequestStart: return "AGENT_REQUEST_START";
    case SnapshotReason::Kind::AgentRequestEnd: return "AGENT_REQUEST_END";
  }
  return "MANUAL";
}

}  // namespace snapvault::metadata
